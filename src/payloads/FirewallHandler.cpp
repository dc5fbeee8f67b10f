#include "FirewallHandler.h"

#include "Log.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {
namespace {

const char kRulesDir[] = "/etc/nftables.d";
const char kRulesPath[] = "/etc/nftables.d/nimbalos.nft";
// Shipped with the package; loads kRulesPath after nftables.service.
const char kUnit[] = "nimbalprofiled-firewall.service";
// Whether nftables.service was enabled before the first apply ("enabled" or
// "disabled"), so that revert leaves it as the administrator had it.
const char kNftablesRecord[] = "/var/lib/nimbalprofiled/firewall-nftables.state";

// Records the administrator's nftables enablement once, then enables it.
bool enableNftables() {
    if (!fileExists(kNftablesRecord)) {
        const bool wasEnabled = runCmd("systemctl is-enabled --quiet nftables 2>/dev/null");
        if (!makeDirs("/var/lib/nimbalprofiled", 0700) ||
            !writeFile(kNftablesRecord, wasEnabled ? "enabled\n" : "disabled\n", 0600))
            return false;
    }
    return runCmd("systemctl enable nftables 2>/dev/null");
}

void restoreNftables() {
    std::string state;
    if (!readFile(kNftablesRecord, state)) return;
    if (state == "disabled\n" && !runCmd("systemctl disable nftables 2>/dev/null")) return;
    removeFile(kNftablesRecord);
}

// Our unit is wanted at boot and by every (re)start of nftables.service, and
// is started now so that nftables' restart carries it along.
bool startUnit() {
    const std::string unit = kUnit;
    return runCmd("systemctl add-wants sysinit.target " + unit + " 2>/dev/null") &&
           runCmd("systemctl add-wants nftables.service " + unit + " 2>/dev/null") &&
           runCmd("systemctl start " + unit + " 2>/dev/null");
}

}  // namespace

std::string renderFirewallRuleset(bool blockAllIncoming, bool stealthMode) {
    std::string out =
        "# NimbalOS managed firewall \u2014 do not edit\n"
        // Declared empty first so that the flush also works when the table is new.
        "table inet nimbalos_fw\n"
        "flush table inet nimbalos_fw\n"
        "table inet nimbalos_fw {\n"
        "  chain input {\n";
    out +=
        std::string("    type filter hook input priority 0; policy ") + (blockAllIncoming ? "drop" : "accept") + ";\n";
    if (blockAllIncoming) {
        out +=
            "    ct state established,related accept\n"
            "    iif lo accept\n";
        if (!stealthMode) out += "    ip protocol icmp accept\n";
    }
    out +=
        "  }\n"
        "  chain forward {\n"
        "    type filter hook forward priority 0; policy accept;\n"
        "  }\n"
        "  chain output {\n"
        "    type filter hook output priority 0; policy accept;\n"
        "  }\n"
        "}\n";
    return out;
}

bool FirewallHandler::apply(const ParsedPayload& payload) {
    if (!fieldBool(payload, "enabled", false)) return true;
    const bool blockAllIncoming = fieldBool(payload, "block-all-incoming", false);
    const bool stealthMode = fieldBool(payload, "stealth-mode", false);
    if (!runCmd("command -v nft >/dev/null 2>&1")) {
        logMsg(LOG_ERR, "[FirewallHandler] nft is missing: install the nftables package");
        return false;
    }
    makeDirs(kRulesDir, 0755);
    if (!writeFile(kRulesPath, renderFirewallRuleset(blockAllIncoming, stealthMode), 0644)) return false;
    if (!runCmd(std::string("nft -f ") + kRulesPath + " 2>/dev/null")) return false;
    if (!enableNftables() || !startUnit()) {
        logMsg(LOG_ERR, "[FirewallHandler] the table is loaded but will not come back after a reboot");
        return false;
    }
    logMsg(LOG_INFO, "[FirewallHandler] applied nftables rules");
    return true;
}

bool FirewallHandler::verify(const ParsedPayload& payload, std::string& reason) {
    if (!fieldBool(payload, "enabled", false) || runCmd("nft list table inet nimbalos_fw >/dev/null 2>&1")) return true;
    reason = "the nftables table inet nimbalos_fw is not loaded";
    return false;
}

void FirewallHandler::revert(const ParsedPayload&) {
    // The unit goes first: a restart of nftables in flight would load the
    // table again after its deletion.
    runCmd(std::string("systemctl disable --now ") + kUnit + " 2>/dev/null");
    runCmd("nft delete table inet nimbalos_fw 2>/dev/null");
    removeFile(kRulesPath);
    removeDirIfEmpty(kRulesDir);
    restoreNftables();
}

}  // namespace nimbalos::profile
