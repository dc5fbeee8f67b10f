#pragma once
// IKEv2 (strongSwan) and L2TP VPN connections.
#include <string>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

struct Ikev2Settings {
    std::string connId;
    std::string server;
    std::string remoteId;
};

struct L2tpSettings {
    std::string connId;
    std::string server;
    std::string username;
    std::string sharedSecret;
};

// The settings of a payload's `ikev2` or `l2tp` block, for the connection `connId`.
Ikev2Settings readIkev2(const Value& payload, const std::string& connId);
L2tpSettings readL2tp(const Value& payload, const std::string& connId);
std::string renderIkev2Keyfile(const Ikev2Settings& ikev2);
// The L2TP keyfile, the pre-shared key among its secrets; every value stays
// data on its own line, whatever it holds.
std::string renderL2tpKeyfile(const L2tpSettings& l2tp);

class VpnHandler : public PayloadHandler {
public:
    bool verify(const ParsedPayload& payload, std::string& reason) override;
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;

    static std::string connectionId(const ParsedPayload& payload);
    static std::string keyfilePath(const std::string& connId);

private:
    bool applyIkev2(const ParsedPayload& p, const std::string& connId);
    bool applyL2tp(const ParsedPayload& p, const std::string& connId);
    bool applyCustom(const ParsedPayload& p);
};

}  // namespace nimbalos::profile
