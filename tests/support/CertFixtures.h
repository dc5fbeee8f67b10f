#pragma once
// Certificates and PKCS#12 identities made by the openssl command in a
// temporary folder, for the certificate and 802.1X handler tests.
#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace nimbalos::test {

class CertFixtures {
public:
    CertFixtures();
    bool ok() const { return mOk; }
    // A self-signed CA certificate, as PEM and as DER.
    std::string caPem() const { return readText(mDir.path() + "/ca.pem"); }
    std::vector<uint8_t> caDer() const;
    // The CA's private key as PEM.
    std::string caKeyPem() const { return readText(mDir.path() + "/ca.key"); }
    // A server certificate issued by the CA, as a file.
    std::string leafFile() const { return mDir.path() + "/leaf.pem"; }
    // A second, unrelated CA certificate as PEM.
    std::string otherCaPem() const { return readText(mDir.path() + "/other.pem"); }
    // The identity's certificate as PEM.
    std::string identityPem() const { return readText(mDir.path() + "/id.pem"); }
    // The identity (key and certificate, friendly name `name`, none when
    // empty) in a PKCS#12 file sealed with `password`; empty on failure.
    std::vector<uint8_t> pkcs12(const std::string& password, const std::string& name) const;

private:
    TempDir mDir;
    bool mOk = false;
};

std::string base64(const std::vector<uint8_t>& data);
std::string base64(const std::string& data);

}  // namespace nimbalos::test
