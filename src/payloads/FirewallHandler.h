#pragma once
// A host firewall as an nftables table of its own, built from three switches,
// kept across reboots and nftables restarts by a unit of the package.
#include <string>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

// The three switches of a "firewall" payload; a disabled one changes nothing.
struct FirewallSettings {
    bool enabled = false;
    bool blockAllIncoming = false;
    bool stealthMode = false;
};
FirewallSettings readFirewall(const Value& payload);

// The ruleset of the `nimbalos_fw` table. It empties the table before filling
// it, so loading it again replaces the rules instead of adding a second copy.
std::string renderFirewallRuleset(bool blockAllIncoming, bool stealthMode);

class FirewallHandler : public PayloadHandler {
public:
    bool verify(const ParsedPayload& payload, std::string& reason) override;
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
