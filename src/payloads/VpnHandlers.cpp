/*
 * Turns a VPN payload into a NetworkManager keyfile and has nmcli reload the profiles. An IKEv2 or
 * L2TP block is read into a settings struct, rendered as keyfile text, then written and reloaded
 * by one shared helper. The connection id comes from the payload's uuid alone, so apply, verify
 * and revert each work it out again and need no stored state between them.
 */
#include "payloads/VpnHandlers.h"

#include "payloads/LiveState.h"
#include "Log.h"
#include "payloads/NmKeyfile.h"
#include "payloads/PayloadHandlers.h"
#include "base/Command.h"
#include "base/Files.h"

namespace nimbalos::profile {
namespace {

const std::vector<std::string> kReload = {"nmcli", "connection", "reload"};

// Ends inside the [connection] section: the IKEv2 keyfile adds autoconnect to it, while the L2TP
// one closes it with a blank line.
std::string connectionSection(const std::string& connId) {
    return "[connection]\nid=" + keyfileString(connId) + "\ntype=vpn\n";
}

// NetworkManager reads the file itself, so no value travels on a command line.
bool writeAndReload(const std::string& path, const std::string& text) {
    if (!writeKeyfile(path, text)) return false;
    return runCmd(kReload);
}

}  // namespace

Ikev2Settings readIkev2(const Value& payload, const std::string& connId) {
    const Value& block = mapOf(payload, "ikev2");
    // The values fill the struct by position and all are strings, so a changed field order would
    // still compile and swap them silently.
    return {connId, scalarOf(block, "server"), scalarOf(block, "remote-id")};
}

L2tpSettings readL2tp(const Value& payload, const std::string& connId) {
    const Value& block = mapOf(payload, "l2tp");
    return {connId, scalarOf(block, "server"), scalarOf(block, "username"), scalarOf(block, "shared-secret")};
}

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

std::string VpnHandler::keyfilePath(const std::string& connId) { return kNMConnDir + "/" + connId + ".nmconnection"; }

bool VpnHandler::apply(const ParsedPayload& payload) {
    const std::string connId = connectionId(payload);
    // The uuid becomes part of a file name, so an unusable one stops here, before a write.
    if (!uuidUsable(payload.uuid)) return false;
    const bool hasIkev2 = has(payload.tree, "ikev2");
    const bool hasL2tp = has(payload.tree, "l2tp");
    const bool hasCustom = has(payload.tree, "custom");
    // Both types share one keyfile path, so only one block is applied: with ikev2 and l2tp both
    // present, ikev2 wins.
    if (hasIkev2) return applyIkev2(payload, connId);
    if (hasL2tp) return applyL2tp(payload, connId);
    if (hasCustom) return applyCustom(payload);
    return failStep(LOG_WARNING, "[VpnHandler] no VPN type block found in payload");
}

bool VpnHandler::applyIkev2(const ParsedPayload& p, const std::string& connId) {
    const Ikev2Settings ikev2 = readIkev2(p.tree, connId);
    return writeAndReload(keyfilePath(connId), renderIkev2Keyfile(ikev2));
}

bool VpnHandler::applyL2tp(const ParsedPayload& p, const std::string& connId) {
    const L2tpSettings l2tp = readL2tp(p.tree, connId);
    return writeAndReload(keyfilePath(connId), renderL2tpKeyfile(l2tp));
}

bool VpnHandler::applyCustom(const ParsedPayload& p) {
    logMsg(LOG_INFO, "[VpnHandler] custom VPN uuid=%s \u2014 write your own config", p.uuid.c_str());
    return true;
}

bool VpnHandler::revert(const ParsedPayload& payload) {
    // apply refuses such a uuid before writing, so there is nothing to take back.
    if (!uuidUsable(payload.uuid)) return true;
    const std::string connId = connectionId(payload);
    // Older versions had nmcli create the connection; the delete still
    // removes those, the reload makes NetworkManager drop a removed keyfile.
    probeCmd({"nmcli", "connection", "delete", "id", connId});
    // Kept in a variable so that the second file is removed even when this fails; the reload runs
    // only after both removals succeed.
    const bool removed = removeFile(keyfilePath(connId));
    return removeFile("/etc/wireguard/nimbalos-" + payload.uuid + ".conf") && removed && runCmd(kReload);
}

bool VpnHandler::verify(const ParsedPayload& payload, std::string& reason) {
    // A custom payload installs no connection, so there is none to look for.
    if (!has(payload.tree, "ikev2") && !has(payload.tree, "l2tp")) return true;
    return nmConnectionLoaded("", connectionId(payload), reason);
}

}  // namespace nimbalos::profile
