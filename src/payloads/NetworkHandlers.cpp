#include "payloads/NetworkHandlers.h"

#include <algorithm>

#include "payloads/CertHandlers.h"
#include "payloads/LiveState.h"
#include "Log.h"
#include "payloads/NmKeyfile.h"
#include "payloads/PayloadHandlers.h"
#include "base/Files.h"

namespace nimbalos::profile {
namespace {

const char* const kAnyInterface[] = {"first-active", "first", "first-ethernet"};
// Types wpa_supplicant knows in a subject alternative name match.
const char* const kAltSubjectTypes[] = {"DNS:", "EMAIL:", "URI:"};

const char* boolText(bool value) { return value ? "true" : "false"; }

// Credentials are free text: a password spelled "fast" names no method.
bool isCredential(const std::string& key) { return key == "username" || key == "password" || key == "outer-identity"; }

// Every key and every text inside `value` at any depth, credentials left out.
void collectWords(const Value& value, std::vector<std::string>& words) {
    for (const Value& item : value.items) {
        if (item.kind == Value::SCALAR)
            words.push_back(item.text);
        else
            collectWords(item, words);
    }
    for (const Value::Entry& entry : value.entries) {
        words.push_back(entry.key);
        if (entry.value.kind != Value::SCALAR)
            collectWords(entry.value, words);
        else if (!isCredential(entry.key))
            words.push_back(entry.value.text);
    }
}

// The method is named anywhere inside the block (as `type`, in a list of
// accepted types, as a key of its own settings); PEAP when none is, and for
// a block that is a plain text.
std::string eapMethod(const Value& eap) {
    std::vector<std::string> words;
    collectWords(eap, words);
    for (const char* method : {"tls", "ttls", "fast"})
        if (std::find(words.begin(), words.end(), method) != words.end()) return method;
    return "peap";
}

std::string firstItem(const Value& map, const std::string& key) {
    const std::vector<std::string> items = listOf(map, key);
    return items.empty() ? "" : items.front();
}

// A bare server name would never match: wpa_supplicant wants each entry typed.
std::string altSubjectMatch(const std::string& serverName) {
    for (const char* type : kAltSubjectTypes)
        if (serverName.rfind(type, 0) == 0) return serverName;
    return "DNS:" + serverName;
}

// An 802.1X network keeps its key management even when the payload names a
// personal type; the pre-shared key is not used then.
std::string keyManagement(const std::string& type, bool enterprise) {
    if (type == "wep") return "none";
    if (enterprise) return "wpa-eap";
    if (type == "wpa3") return "sae";
    if (type == "wpa2" || type == "wpa") return "wpa-psk";
    return "";
}

std::string connectionHead(const std::string& id, const std::string& uuid, const char* type, bool autoconnect) {
    std::string out = "[connection]\nid=" + keyfileString(id) + "\n";
    // Without a uuid line NetworkManager derives a stable uuid from the file name.
    if (nmUuid(uuid)) out += "uuid=" + uuid + "\n";
    out += std::string("type=") + type + "\nautoconnect=" + boolText(autoconnect) + "\n";
    return out;
}

std::string eapSection(const EapSettings& eap) {
    std::string out = "[802-1x]\neap=" + eap.method + "\n";
    if (!eap.identity.empty()) out += "identity=" + keyfileString(eap.identity) + "\n";
    if (!eap.password.empty()) out += "password=" + keyfileString(eap.password) + "\n";
    if (!eap.anonymousIdentity.empty()) out += "anonymous-identity=" + keyfileString(eap.anonymousIdentity) + "\n";
    if (!eap.phase2.empty()) out += "phase2-auth=" + keyfileString(eap.phase2) + "\n";
    std::vector<std::string> matches;
    for (const std::string& name : eap.serverNames)
        if (!name.empty()) matches.push_back(altSubjectMatch(name));
    if (!matches.empty()) out += "altsubject-matches=" + keyfileList(matches) + "\n";
    if (!eap.anchorUuid.empty()) out += "ca-cert=" + keyfileString(caCertPath(eap.anchorUuid)) + "\n";
    // The identity's key is kept unencrypted in a root-only folder, so no
    // key password is asked for, stored or passed on.
    if (!eap.identityUuid.empty())
        out += "client-cert=" + keyfileString(identityCertPath(eap.identityUuid)) +
               "\nprivate-key=" + keyfileString(identityKeyPath(eap.identityUuid)) + "\nprivate-key-password-flags=4\n";
    return out + "\n";
}

// NetworkManager keeps no fixed proxy for a connection, only a PAC file or
// script (method 1): a fixed proxy becomes a script that always names it.
std::string proxySection(const ConnectionProxy& proxy) {
    if (proxy.type == "manual" && !proxy.host.empty()) {
        const std::string target = proxy.port.empty() ? proxy.host : proxy.host + ":" + proxy.port;
        // A double-quoted YAML scalar is a JavaScript string as well.
        const std::string script =
            "function FindProxyForURL(url, host) { return " + yamlQuote("PROXY " + target) + "; }";
        std::string out = "[proxy]\nmethod=1\npac-script=" + keyfileString(script) + "\n";
        if (!proxy.username.empty())
            out += "# proxy-auth=" + keyfileString(proxy.username + ":" + proxy.password) + "\n";
        return out + "\n";
    }
    if (proxy.type == "auto" && !proxy.pacUrl.empty())
        return "[proxy]\nmethod=1\npac-url=" + keyfileString(proxy.pacUrl) + "\n\n";
    return "";
}

const char kIpSections[] = "[ipv4]\nmethod=auto\n\n[ipv6]\nmethod=auto\naddr-gen-mode=stable-privacy\n";

// The CA and identity paths are built from the uuids the block names, so
// each must name a file of its folder, as a payload's uuid does.
bool referenceUsable(const char* handler, const char* key, const std::string& uuid) {
    if (uuid.empty() || uuidUsable(uuid)) return true;
    return failStep(LOG_ERR, "[%s] unusable %s %s", handler, key, uuid.c_str());
}

bool referencesUsable(const char* handler, const EapSettings& eap) {
    return referenceUsable(handler, "anchor-cert-uuids", eap.anchorUuid) &&
           referenceUsable(handler, "identity-cert-uuid", eap.identityUuid);
}

bool removeKeyfile(const char* handler, const ParsedPayload& payload, const std::string& path) {
    if (!uuidUsable(payload.uuid)) return true;
    if (!removeFile(path)) return false;
    nmReload();
    logMsg(LOG_INFO, "[%s] removed keyfile uuid=%s", handler, payload.uuid.c_str());
    return true;
}

// NetworkManager knows the connection by the uuid its keyfile names; a
// payload uuid it would not take leaves the keyfile without one.
bool connectionLoaded(const ParsedPayload& payload, std::string& reason) {
    return !nmUuid(payload.uuid) || nmConnectionLoaded(payload.uuid, "", reason);
}

}  // namespace

EapSettings readEap(const Value& payload) {
    EapSettings eap;
    const Value* block = payload.find("eap");
    eap.configured = block && !(block->kind == Value::SCALAR && block->text.empty());
    if (!eap.configured) return eap;
    eap.method = eapMethod(*block);
    eap.identity = scalarOf(*block, "username");
    eap.password = scalarOf(*block, "password");
    eap.anonymousIdentity = scalarOf(*block, "outer-identity");
    eap.identityUuid = scalarOf(*block, "identity-cert-uuid");
    if (eap.method == "ttls" || eap.method == "peap") {
        eap.phase2 = scalarOf(*block, "ttls-inner-auth");
        if (eap.phase2.empty()) eap.phase2 = "mschapv2";
    }
    const Value& trust = mapOf(*block, "trust");
    eap.serverNames = listOf(trust, "server-names");
    eap.anchorUuid = firstItem(trust, "anchor-cert-uuids");
    return eap;
}

std::string renderWifiKeyfile(const WifiSettings& wifi) {
    const bool wep = wifi.securityType == "wep";
    const std::string keyMgmt = keyManagement(wifi.securityType, wifi.eap.configured);
    std::string out = connectionHead("nimbalos-wifi-" + wifi.ssid, wifi.uuid, "wifi", wifi.autoJoin);
    out += "\n[wifi]\nssid=" + keyfileSsid(wifi.ssid) + "\nmode=infrastructure\nhidden=" + boolText(wifi.hidden) + "\n";
    if (wifi.randomMac) out += "cloned-mac-address=random\nmac-address-randomization=2\n";
    out += "\n";
    if (!keyMgmt.empty()) {
        out += "[wifi-security]\nkey-mgmt=" + keyMgmt + "\n";
        if (wep)
            out += "auth-alg=open\nwep-key0=" + keyfileString(wifi.password) + "\nwep-key-type=1\n";
        else if (!wifi.eap.configured && !wifi.password.empty())
            out += "psk=" + keyfileString(wifi.password) + "\n";
        out += "\n";
    }
    if (wifi.eap.configured) out += eapSection(wifi.eap);
    return out + proxySection(wifi.proxy) + kIpSections;
}

std::string renderEthernetKeyfile(const EthernetSettings& ethernet) {
    std::string out = connectionHead("nimbalos-ethernet-" + ethernet.uuid, ethernet.uuid, "ethernet", true);
    if (!ethernet.interface.empty()) out += "interface-name=" + keyfileString(ethernet.interface) + "\n";
    out += "\n[ethernet]\n\n";
    if (ethernet.eap.configured) out += eapSection(ethernet.eap);
    return out + kIpSections;
}

WifiSettings readWifi(const Value& payload) {
    WifiSettings wifi;
    wifi.uuid = firstText(payload, "uuid");
    wifi.ssid = scalarOf(payload, "ssid");
    wifi.hidden = boolOf(payload, "hidden", false);
    wifi.autoJoin = boolOf(payload, "auto-join", true);
    wifi.randomMac = scalarOf(payload, "mac-address-mode", "hardware") == "random";
    const Value& security = mapOf(payload, "security");
    wifi.securityType = scalarOf(security, "type");
    wifi.password = scalarOf(security, "password");
    wifi.eap = readEap(payload);
    const Value& proxy = mapOf(payload, "proxy");
    wifi.proxy.type = scalarOf(proxy, "type");
    wifi.proxy.host = scalarOf(proxy, "host");
    wifi.proxy.port = scalarOf(proxy, "port");
    wifi.proxy.username = scalarOf(proxy, "username");
    wifi.proxy.password = scalarOf(proxy, "password");
    wifi.proxy.pacUrl = scalarOf(proxy, "pac-url");
    return wifi;
}

std::string WifiHandler::keyfilePath(const ParsedPayload& payload) const {
    return kNMConnDir + "/nimbalos-wifi-" + payload.uuid + ".nmconnection";
}

bool WifiHandler::apply(const ParsedPayload& payload) {
    const WifiSettings wifi = readWifi(payload.tree);
    if (wifi.ssid.empty()) return failStep(LOG_ERR, "[WifiHandler] missing ssid");
    if (!uuidUsable(payload.uuid) || !referencesUsable("WifiHandler", wifi.eap)) return false;
    if (!writeKeyfile(keyfilePath(payload), renderWifiKeyfile(wifi))) return false;
    nmReload();
    logMsg(LOG_INFO, "[WifiHandler] wrote keyfile ssid=%s uuid=%s", wifi.ssid.c_str(), payload.uuid.c_str());
    return true;
}

bool WifiHandler::revert(const ParsedPayload& payload) {
    return removeKeyfile("WifiHandler", payload, keyfilePath(payload));
}

EthernetSettings readEthernet(const Value& payload) {
    EthernetSettings ethernet;
    ethernet.uuid = firstText(payload, "uuid");
    ethernet.interface = scalarOf(payload, "interface");
    for (const char* any : kAnyInterface)
        if (ethernet.interface == any) ethernet.interface.clear();
    ethernet.eap = readEap(payload);
    return ethernet;
}

std::string EthernetHandler::keyfilePath(const ParsedPayload& payload) const {
    return kNMConnDir + "/nimbalos-ethernet-" + payload.uuid + ".nmconnection";
}

bool EthernetHandler::apply(const ParsedPayload& payload) {
    const EthernetSettings ethernet = readEthernet(payload.tree);
    if (!uuidUsable(payload.uuid) || !referencesUsable("EthernetHandler", ethernet.eap)) return false;
    if (!writeKeyfile(keyfilePath(payload), renderEthernetKeyfile(ethernet))) return false;
    nmReload();
    logMsg(LOG_INFO, "[EthernetHandler] wrote keyfile iface=%s uuid=%s",
           ethernet.interface.empty() ? "*" : ethernet.interface.c_str(), payload.uuid.c_str());
    return true;
}

bool EthernetHandler::revert(const ParsedPayload& payload) {
    return removeKeyfile("EthernetHandler", payload, keyfilePath(payload));
}

bool WifiHandler::verify(const ParsedPayload& payload, std::string& reason) {
    return connectionLoaded(payload, reason);
}

bool EthernetHandler::verify(const ParsedPayload& payload, std::string& reason) {
    return connectionLoaded(payload, reason);
}

}  // namespace nimbalos::profile
