#pragma once
// CA certificates for the system store, and PKCS#12 identities as PEM files
// for 802.1X and as entries of the system NSS database.
#include <cstdint>
#include <string>
#include <vector>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

// Where the certificate of the "cert" payload `uuid` is kept; the 802.1X
// settings of the network payloads name it as their CA.
std::string caCertPath(const std::string& uuid);
// Where the client certificate and its private key of the "pkcs12" payload
// `uuid` are kept as PEM; the 802.1X settings name them as the client's.
std::string identityCertPath(const std::string& uuid);
std::string identityKeyPath(const std::string& uuid);

// The certificates of a PEM or DER input as PEM text, only the certificates;
// false when the input holds no certificate or a damaged one.
bool renderCaCertPem(const std::vector<uint8_t>& data, std::string& pem);

class CertHandler : public PayloadHandler {
public:
    bool verify(const ParsedPayload& payload, std::string& reason) override;
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

class Pkcs12Handler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;

    std::string identityPath(const ParsedPayload& payload) const;
    // The import command; the password travels on its standard input.
    static std::vector<std::string> importCommand(const std::string& p12Path);
};

}  // namespace nimbalos::profile
