#pragma once
// IKEv2 (strongSwan) and L2TP VPN connections.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class VpnHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
