#pragma once
// A firewall as an nftables table.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class FirewallHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
