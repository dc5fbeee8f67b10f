/*
 * Holds the fixed table of payload types and answers queries about it: the row for a name, whether
 * a type gives the device a role, and the target a payload writes. The two lookups by name and by
 * role each build their own index from the table on first use and keep it for the rest of the
 * program. The target query goes through the name lookup, so an unknown type and a logged-only
 * type both end up with no target. The table is constant, so rows and pointers to them stay valid
 * throughout.
 */
#include "PayloadTypes.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "payloads/CertHandlers.h"
#include "payloads/DesktopHandlers.h"
#include "payloads/FirewallHandler.h"
#include "payloads/FirstBootHandler.h"
#include "payloads/LdapHandler.h"
#include "payloads/MdmHandler.h"
#include "payloads/NetworkHandlers.h"
#include "payloads/PasscodeHandler.h"
#include "payloads/ProxyDnsHandlers.h"
#include "payloads/UpdateHandlers.h"
#include "payloads/VpnHandlers.h"

namespace nimbalos::profile {
namespace {

// Each instance has exactly the signature of `makeHandler`, so a row can store its address as a
// plain function pointer. Two rows may name the same instance, as "first-boot" and
// "setup-assistant" do, and every call still creates a separate handler owned by the caller.
template <class Handler>
std::unique_ptr<PayloadHandler> make() {
    // The returned pointer converts to the base type, so each handler named in the table must
    // derive from PayloadHandler.
    return std::make_unique<Handler>();
}

// The rows hold spans that only point at these arrays, so the arrays need static storage and must
// stand before the table. A dot steps into a nested mapping: "eap.password" is the `password`
// member below the field `eap`.
constexpr const char* kWifiSecrets[] = {"security.password", "eap.password", "proxy.password"};
constexpr const char* kEthernetSecrets[] = {"eap.password"};
constexpr const char* kVpnSecrets[] = {"l2tp.shared-secret"};
constexpr const char* kProxySecrets[] = {"proxy.password"};
// Shared by "removal-password", "pkcs12" and "ldap"; adding a name here changes the secrets of all
// three.
constexpr const char* kPasswordSecret[] = {"password"};

// Wi-Fi, Ethernet and VPN payloads share one connection name space:
// NetworkManager would see two connection files carrying the same uuid as
// one connection. "first-boot" and "setup-assistant" write the same files.
constexpr PayloadType kTypes[] = {
    // At most one per profile, in the order the parser checks them.
    {.name = "mdm",
     .makeHandler = make<MdmHandler>,
     .singleInstance = true,
     .needsTrustedSigner = true,
     .role = DeviceRole::MANAGES,
     .targetKind = TargetKind::SETTING,
     .targetName = "mdm"},
    {.name = "passcode",
     .makeHandler = make<PasscodeHandler>,
     .singleInstance = true,
     .targetKind = TargetKind::SETTING,
     .targetName = "passcode"},
    {.name = "restrictions", .singleInstance = true},
    {.name = "kiosk", .singleInstance = true, .needsTrustedSigner = true, .role = DeviceRole::SUPERVISES},
    {.name = "asam", .singleInstance = true, .needsTrustedSigner = true, .role = DeviceRole::SUPERVISES},
    {.name = "proxy-http",
     .makeHandler = make<ProxyHandler>,
     .singleInstance = true,
     .secrets = kProxySecrets,
     .targetKind = TargetKind::SETTING,
     .targetName = "proxy"},
    {.name = "web-filter", .singleInstance = true},
    {.name = "global-preferences", .singleInstance = true},
    {.name = "shared-device", .singleInstance = true},
    {.name = "parental-controls", .singleInstance = true},
    {.name = "removal-password",
     .singleInstance = true,
     .needsTrustedSigner = true,
     .secrets = kPasswordSecret,
     .hashedField = "password"},
    {.name = "identification", .singleInstance = true},
    {.name = "home-screen", .singleInstance = true},
    {.name = "airplay-security", .singleInstance = true},
    {.name = "system-policy", .singleInstance = true},
    {.name = "first-boot",
     .makeHandler = make<FirstBootHandler>,
     .singleInstance = true,
     .targetKind = TargetKind::SETTING,
     .targetName = "first-boot"},
    {.name = "setup-assistant",
     .makeHandler = make<FirstBootHandler>,
     .singleInstance = true,
     .targetKind = TargetKind::SETTING,
     .targetName = "first-boot"},

    // Any number per profile.
    {.name = "wifi",
     .makeHandler = make<WifiHandler>,
     .secrets = kWifiSecrets,
     .targetKind = TargetKind::CONNECTION,
     .targetName = "connection"},
    {.name = "ethernet",
     .makeHandler = make<EthernetHandler>,
     .secrets = kEthernetSecrets,
     .targetKind = TargetKind::CONNECTION,
     .targetName = "connection"},
    {.name = "vpn",
     .makeHandler = make<VpnHandler>,
     .secrets = kVpnSecrets,
     .targetKind = TargetKind::CONNECTION,
     .targetName = "connection"},
    {.name = "cert",
     .makeHandler = make<CertHandler>,
     .targetKind = TargetKind::CERTIFICATE,
     .targetName = "ca-certificate"},
    {.name = "pkcs12",
     .makeHandler = make<Pkcs12Handler>,
     .secrets = kPasswordSecret,
     .targetKind = TargetKind::CERTIFICATE,
     .targetName = "identity"},
    {.name = "software-update",
     .makeHandler = make<SoftwareUpdateHandler>,
     .targetKind = TargetKind::SETTING,
     .targetName = "software-update"},
    {.name = "time-server",
     .makeHandler = make<TimeServerHandler>,
     .targetKind = TargetKind::SETTING,
     .targetName = "time-server"},
    {.name = "dns-proxy",
     .makeHandler = make<DnsProxyHandler>,
     .targetKind = TargetKind::SETTING,
     .targetName = "dns-proxy"},
    {.name = "firewall",
     .makeHandler = make<FirewallHandler>,
     .targetKind = TargetKind::SETTING,
     .targetName = "firewall"},
    {.name = "ldap",
     .makeHandler = make<LdapHandler>,
     .secrets = kPasswordSecret,
     .targetKind = TargetKind::SETTING,
     .targetName = "ldap"},
    {.name = "desktop",
     .makeHandler = make<WallpaperHandler>,
     .targetKind = TargetKind::SETTING,
     .targetName = "desktop"},
    {.name = "screensaver",
     .makeHandler = make<ScreensaverHandler>,
     .targetKind = TargetKind::SETTING,
     .targetName = "screensaver"},
    {.name = "scep"},
    {.name = "cert-preference"},
    {.name = "cert-transparency"},
    {.name = "vpn-per-app"},
    {.name = "email"},
    {.name = "exchange"},
    {.name = "caldav"},
    {.name = "calendar-subscription"},
    {.name = "carddav"},
    {.name = "sso"},
    {.name = "active-directory"},
    {.name = "ad-certificate"},
    {.name = "network-usage-rules"},
    {.name = "cellular"},
    {.name = "domains"},
    {.name = "web-clip"},
    {.name = "font"},
    {.name = "notifications"},
    {.name = "education"},
    {.name = "airprint"},
    {.name = "airplay"},
    {.name = "system-policy-rule"},
    {.name = "smartcard"},
    {.name = "kernel-extension-policy"},
    {.name = "media-management"},
    {.name = "full-disk-encryption"},
    {.name = "fde-escrow"},
    {.name = "google-account"},
};

}  // namespace

// Row order is part of the result. The parser walks it and stops at the first single-instance type
// it counts twice: a profile with two "mdm" and two "passcode" payloads is refused over "mdm",
// whose row comes first.
std::span<const PayloadType> payloadTypes() { return kTypes; }

// The index is built once, on the first call, and is only read after that. The result points into
// the table itself, so callers may keep it but must not free it.
const PayloadType* findPayloadType(const std::string& name) {
    // Installs, saves and target checks look a type up for every payload.
    static const std::unordered_map<std::string_view, const PayloadType*> kIndex = [] {
        // The keys are views of the rows' name literals, so no text is copied. `emplace` keeps the
        // earlier row if a name stood twice, so a second row of the same name would never be found
        // here.
        std::unordered_map<std::string_view, const PayloadType*> index;
        for (const PayloadType& t : kTypes) index.emplace(t.name, &t);
        return index;
    }();
    const auto it = kIndex.find(name);
    return it == kIndex.end() ? nullptr : it->second;
}

// An unknown type has no role at all, not even NONE: "kiosk" with SUPERVISES and "restrictions"
// with NONE give true, while a name without a row gives false for every role.
bool typeHasRole(const std::string& type, DeviceRole role) {
    static const auto kByRole = [] {
        std::map<DeviceRole, std::vector<std::string>> byRole;
        // Rows that set no role are collected under NONE. The lists for MANAGES and SUPERVISES
        // therefore stay very short, and only a query for NONE walks a long one.
        for (const PayloadType& t : kTypes) byRole[t.role].emplace_back(t.name);
        return byRole;
    }();
    const auto it = kByRole.find(role);
    return it != kByRole.end() && std::find(it->second.begin(), it->second.end(), type) != it->second.end();
}

// Types that share a target name can collide on purpose: a "wifi" and a "vpn" payload with uuid A1
// both give "connection:A1", and "first-boot" and "setup-assistant" both give "first-boot". On
// false, `target` keeps its old value.
bool payloadTarget(const ParsedPayload& payload, std::string& target) {
    const PayloadType* type = findPayloadType(payload.type);
    if (type == nullptr || type->targetKind == TargetKind::NONE) return false;
    // A setting leaves the uuid out, so payloads from different profiles meet on one target. Any
    // row with a kind other than NONE must also set `targetName`, since building a string from
    // null is undefined.
    target =
        type->targetKind == TargetKind::SETTING ? type->targetName : std::string(type->targetName) + ":" + payload.uuid;
    return true;
}

}  // namespace nimbalos::profile
