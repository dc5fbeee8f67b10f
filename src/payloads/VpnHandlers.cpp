#include "VpnHandlers.h"

#include <cctype>
#include <vector>

#include "Log.h"
#include "NmKeyfile.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {
namespace {

// nmcli splits vpn.data at commas and trims blanks around each item; a
// backslash keeps the next character as data.
std::string nmcliDataValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == ',' || std::isspace(static_cast<unsigned char>(c))) out += '\\';
        out += c;
    }
    return out;
}

// How `text` appears inside a single-quoted shell word.
std::string insideQuotes(const std::string& text) {
    const std::string quoted = shellQuote(text);
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string renderIkev2Keyfile(const Ikev2Settings& ikev2) {
    return "[connection]\nid=" + keyfileString(ikev2.connId) +
           "\ntype=vpn\nautoconnect=false\n\n"
           "[vpn]\nservice-type=org.freedesktop.NetworkManager.strongswan\naddress=" +
           keyfileString(ikev2.server) + "\nremote-identity=" + keyfileString(ikev2.remoteId) +
           "\nmethod=key\nvirtual=yes\nipcomp=no\nencap=no\nproposal=yes\n\n"
           "[ipv4]\nmethod=auto\n";
}

std::string renderL2tpCommand(const L2tpSettings& l2tp) {
    const std::string data = "gateway=" + nmcliDataValue(l2tp.server) + ", user=" + nmcliDataValue(l2tp.username) +
                             ", password-flags=0, ipsec-enabled=true, ipsec-psk=" +
                             nmcliDataValue(l2tp.sharedSecret);
    return "nmcli connection add type vpn con-name " + shellQuote(l2tp.connId) + " vpn-type l2tp vpn.data " +
           shellQuote(data);
}

std::string VpnHandler::connectionId(const ParsedPayload& payload) { return "nimbalos-vpn-" + payload.uuid; }

std::string VpnHandler::ikev2Path(const std::string& connId) {
    return kNMConnDir + "/" + connId + ".nmconnection";
}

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
    if (!writeKeyfile(ikev2Path(connId), renderIkev2Keyfile(ikev2))) return false;
    return runCmd("nmcli connection reload");
}

bool VpnHandler::applyL2tp(const ParsedPayload& p, const std::string& connId) {
    const std::string l2tpJson = field(p, "l2tp", "");
    const L2tpSettings l2tp{connId, jsonMember(l2tpJson, "server"), jsonMember(l2tpJson, "username"),
                            jsonMember(l2tpJson, "shared-secret")};
    // The key stands in the line escaped for nmcli and for the shell.
    const std::vector<std::string> secrets{insideQuotes(nmcliDataValue(l2tp.sharedSecret)), l2tp.sharedSecret};
    return runCmd(renderL2tpCommand(l2tp), secrets);
}

bool VpnHandler::applyCustom(const ParsedPayload& p) {
    logMsg(LOG_INFO, "[VpnHandler] custom VPN uuid=%s \u2014 write your own config", p.uuid.c_str());
    return true;
}

void VpnHandler::revert(const ParsedPayload& payload) {
    if (!uuidUsable(payload.uuid)) return;
    const std::string connId = connectionId(payload);
    runCmd("nmcli connection delete id " + shellQuote(connId) + " 2>/dev/null");
    removeFile(ikev2Path(connId));
    removeFile("/etc/wireguard/nimbalos-" + payload.uuid + ".conf");
}

}  // namespace nimbalos::profile
