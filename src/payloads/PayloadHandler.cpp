#include "PayloadHandler.h"

#include "CertHandlers.h"
#include "DesktopHandlers.h"
#include "FirewallHandler.h"
#include "FirstBootHandler.h"
#include "LdapHandler.h"
#include "Log.h"
#include "MdmHandler.h"
#include "NetworkHandlers.h"
#include "PasscodeHandler.h"
#include "PayloadHandlers.h"
#include "ProxyDnsHandlers.h"
#include "UpdateHandlers.h"
#include "VpnHandlers.h"

namespace nimbalos::profile {
namespace {

// Recognised types that are accepted and only logged.
const char* const kStubTypes[] = {
    "scep",
    "cert-preference",
    "cert-transparency",
    "vpn-per-app",
    "email",
    "exchange",
    "caldav",
    "calendar-subscription",
    "carddav",
    "sso",
    "active-directory",
    "ad-certificate",
    "network-usage-rules",
    "cellular",
    "domains",
    "web-filter",
    "web-clip",
    "font",
    "notifications",
    "restrictions",
    "kiosk",
    "asam",
    "global-preferences",
    "shared-device",
    "education",
    "airprint",
    "airplay",
    "airplay-security",
    "system-policy",
    "system-policy-rule",
    "smartcard",
    "kernel-extension-policy",
    "media-management",
    "full-disk-encryption",
    "fde-escrow",
    "parental-controls",
    "removal-password",
    "identification",
    "google-account",
    "home-screen",
};

}  // namespace

bool PayloadHandler::verify(const ParsedPayload&, std::string&) { return true; }

std::string PayloadHandler::field(const ParsedPayload& payload, const std::string& key, const std::string& def) {
    auto it = payload.fields.find(key);
    if (it == payload.fields.end()) return def;
    std::string_view text = it->second;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return undoControlEscapes(text);
}

std::string PayloadHandler::fieldText(const ParsedPayload& payload, const std::string& key, const std::string& def) {
    auto it = payload.fields.find(key);
    if (it == payload.fields.end()) return def;
    size_t pos = 0;
    std::string text;
    if (readJsonString(it->second, pos, text) && pos == it->second.size()) return text;
    return undoControlEscapes(it->second);
}

bool PayloadHandler::fieldBool(const ParsedPayload& payload, const std::string& key, bool def) {
    const std::string v = field(payload, key, "");
    if (v.empty()) return def;
    return v == "true" || v == "1";
}

bool StubHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_INFO, "[StubHandler] apply type=%s uuid=%s", mType.c_str(), payload.uuid.c_str());
    return true;
}

void StubHandler::revert(const ParsedPayload& payload) {
    logMsg(LOG_INFO, "[StubHandler] revert type=%s uuid=%s", mType.c_str(), payload.uuid.c_str());
}

std::map<std::string, std::unique_ptr<PayloadHandler>>& PayloadHandlerRegistry::handlers() {
    static std::map<std::string, std::unique_ptr<PayloadHandler>> table;
    return table;
}

void PayloadHandlerRegistry::registerAll() {
    auto& t = handlers();
    t["wifi"] = std::make_unique<WifiHandler>();
    t["ethernet"] = std::make_unique<EthernetHandler>();
    t["vpn"] = std::make_unique<VpnHandler>();
    t["cert"] = std::make_unique<CertHandler>();
    t["pkcs12"] = std::make_unique<Pkcs12Handler>();
    t["passcode"] = std::make_unique<PasscodeHandler>();
    t["mdm"] = std::make_unique<MdmHandler>();
    t["software-update"] = std::make_unique<SoftwareUpdateHandler>();
    t["time-server"] = std::make_unique<TimeServerHandler>();
    t["proxy-http"] = std::make_unique<ProxyHandler>();
    t["dns-proxy"] = std::make_unique<DnsProxyHandler>();
    t["firewall"] = std::make_unique<FirewallHandler>();
    t["ldap"] = std::make_unique<LdapHandler>();
    t["desktop"] = std::make_unique<WallpaperHandler>();
    t["screensaver"] = std::make_unique<ScreensaverHandler>();
    t["first-boot"] = std::make_unique<FirstBootHandler>();
    t["setup-assistant"] = std::make_unique<FirstBootHandler>();
    for (const char* type : kStubTypes) t[type] = std::make_unique<StubHandler>(type);
    logMsg(LOG_INFO, "nimbalprofiled: registered %zu payload handlers", t.size());
}

PayloadHandler* PayloadHandlerRegistry::get(const std::string& type) {
    auto& t = handlers();
    auto it = t.find(type);
    return it == t.end() ? nullptr : it->second.get();
}

std::vector<std::string> PayloadHandlerRegistry::types() {
    std::vector<std::string> out;
    for (const auto& [type, handler] : handlers()) out.push_back(type);
    return out;
}

}  // namespace nimbalos::profile
