#pragma once
// CA certificates for the system store and PKCS#12 identities for NSS.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class CertHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

class Pkcs12Handler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
