#include "VpnHandlers.h"

#include "LiveState.h"
#include "Log.h"
#include "NmKeyfile.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {
namespace {

const char kReload[] = "nmcli connection reload";

std::string connectionSection(const std::string& connId) {
    return "[connection]\nid=" + keyfileString(connId) + "\ntype=vpn\n";
}

// NetworkManager reads the file itself, so no value travels on a command line.
bool writeAndReload(const std::string& path, const std::string& text) {
    if (!writeKeyfile(path, text)) return false;
    return runCmd(kReload);
}

}  // namespace

std::string renderIkev2Keyfile(const Ikev2Settings& ikev2) {
    return connectionSection(ikev2.connId) +
           "autoconnect=false\n\n"
           "[vpn]\nservice-type=org.freedesktop.NetworkManager.strongswan\naddress=" +
           keyfileString(ikev2.server) + "\nremote-identity=" + keyfileString(ikev2.remoteId) +
           "\nmethod=key\nvirtual=yes\nipcomp=no\nencap=no\nproposal=yes\n\n"
           "[ipv4]\nmethod=auto\n";
}

std::string renderL2tpKeyfile(const L2tpSettings& l2tp) {
    return connectionSection(l2tp.connId) +
           "\n[vpn]\nservice-type=org.freedesktop.NetworkManager.l2tp\ngateway=" + keyfileString(l2tp.server) +
           "\nuser=" + keyfileString(l2tp.username) +
           "\npassword-flags=0\nipsec-enabled=yes\n\n"
           "[vpn-secrets]\nipsec-psk=" +
           keyfileString(l2tp.sharedSecret) +
           "\n\n"
           "[ipv4]\nmethod=auto\n";
}

std::string VpnHandler::connectionId(const ParsedPayload& payload) { return "nimbalos-vpn-" + payload.uuid; }

bool VpnHandler::verify(const ParsedPayload& payload, std::string& reason) {
    if (payload.fields.count("ikev2") == 0 && payload.fields.count("l2tp") == 0) return true;
    return nmConnectionLoaded("", connectionId(payload), reason);
}

std::string VpnHandler::keyfilePath(const std::string& connId) { return kNMConnDir + "/" + connId + ".nmconnection"; }

bool VpnHandler::apply(const ParsedPayload& payload) {
    const std::string connId = connectionId(payload);
    if (!uuidUsable(payload.uuid)) return false;
    const bool hasIkev2 = payload.fields.count("ikev2") != 0;
    const bool hasL2tp = payload.fields.count("l2tp") != 0;
    const bool hasCustom = payload.fields.count("custom") != 0;
    if (hasIkev2) return applyIkev2(payload, connId);
    if (hasL2tp) return applyL2tp(payload, connId);
    if (hasCustom) return applyCustom(payload);
    logMsg(LOG_WARNING, "[VpnHandler] no VPN type block found in payload");
    return false;
}

bool VpnHandler::applyIkev2(const ParsedPayload& p, const std::string& connId) {
    const std::string ikev2Json = field(p, "ikev2", "");
    const Ikev2Settings ikev2{connId, jsonMember(ikev2Json, "server"), jsonMember(ikev2Json, "remote-id")};
    return writeAndReload(keyfilePath(connId), renderIkev2Keyfile(ikev2));
}

bool VpnHandler::applyL2tp(const ParsedPayload& p, const std::string& connId) {
    const std::string l2tpJson = field(p, "l2tp", "");
    const L2tpSettings l2tp{connId, jsonMember(l2tpJson, "server"), jsonMember(l2tpJson, "username"),
                            jsonMember(l2tpJson, "shared-secret")};
    return writeAndReload(keyfilePath(connId), renderL2tpKeyfile(l2tp));
}

bool VpnHandler::applyCustom(const ParsedPayload& p) {
    logMsg(LOG_INFO, "[VpnHandler] custom VPN uuid=%s \u2014 write your own config", p.uuid.c_str());
    return true;
}

void VpnHandler::revert(const ParsedPayload& payload) {
    if (!uuidUsable(payload.uuid)) return;
    const std::string connId = connectionId(payload);
    // Older versions had nmcli create the connection; the delete still
    // removes those, the reload makes NetworkManager drop a removed keyfile.
    runCmd("nmcli connection delete id " + shellQuote(connId) + " 2>/dev/null");
    removeFile(keyfilePath(connId));
    removeFile("/etc/wireguard/nimbalos-" + payload.uuid + ".conf");
    runCmd(kReload);
}

}  // namespace nimbalos::profile
