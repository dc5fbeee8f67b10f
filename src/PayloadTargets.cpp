#include "PayloadTargets.h"

#include <algorithm>
#include <iterator>

namespace nimbalos::profile {
namespace {

// Wi-Fi, Ethernet and VPN payloads share one name space: NetworkManager
// would see two connection files carrying the same uuid as one connection.
// "first-boot" and "setup-assistant" write the same files.
constexpr TypeTarget kTypeTargets[] = {
    {"wifi", TargetKind::CONNECTION, "connection"},
    {"ethernet", TargetKind::CONNECTION, "connection"},
    {"vpn", TargetKind::CONNECTION, "connection"},
    {"cert", TargetKind::CERTIFICATE, "ca-certificate"},
    {"pkcs12", TargetKind::CERTIFICATE, "identity"},
    {"passcode", TargetKind::SETTING, "passcode"},
    {"mdm", TargetKind::SETTING, "mdm"},
    {"software-update", TargetKind::SETTING, "software-update"},
    {"time-server", TargetKind::SETTING, "time-server"},
    {"proxy-http", TargetKind::SETTING, "proxy"},
    {"dns-proxy", TargetKind::SETTING, "dns-proxy"},
    {"firewall", TargetKind::SETTING, "firewall"},
    {"ldap", TargetKind::SETTING, "ldap"},
    {"desktop", TargetKind::SETTING, "desktop"},
    {"screensaver", TargetKind::SETTING, "screensaver"},
    {"first-boot", TargetKind::SETTING, "first-boot"},
    {"setup-assistant", TargetKind::SETTING, "first-boot"},
};

}  // namespace

std::span<const TypeTarget> typeTargets() { return kTypeTargets; }

bool payloadTarget(const ParsedPayload& payload, std::string& target) {
    const auto* it = std::find_if(std::begin(kTypeTargets), std::end(kTypeTargets),
                                  [&](const TypeTarget& t) { return payload.type == t.type; });
    if (it == std::end(kTypeTargets)) return false;
    target = it->kind == TargetKind::SETTING ? it->name : std::string(it->name) + ":" + payload.uuid;
    return true;
}

}  // namespace nimbalos::profile
