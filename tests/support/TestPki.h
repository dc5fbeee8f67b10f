#pragma once
// A throw-away profile-signing CA and an S/MIME signer made by the openssl
// command in a temporary folder, for tests that need real CMS envelopes.
#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace nimbalos::test {

class TestPki {
public:
    TestPki();
    bool ok() const { return mOk; }
    // PEM of the CA certificate: what /etc/nimbalprofiled/profile_ca.pem holds.
    std::string caFile() const { return mDir.path() + "/ca.pem"; }
    // An attached DER envelope around `document`, signed by the CA's signer.
    std::vector<uint8_t> sign(const std::string& document) const;

private:
    TempDir mDir;
    bool mOk = false;
};

}  // namespace nimbalos::test
