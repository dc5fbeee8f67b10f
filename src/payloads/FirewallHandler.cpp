#include "payloads/FirewallHandler.h"

#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "base/Command.h"
#include "base/Files.h"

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
        const bool wasEnabled = probeCmd({"systemctl", "is-enabled", "--quiet", "nftables"});
        if (!makeDirs("/var/lib/nimbalprofiled", 0700) ||
            !writeFile(kNftablesRecord, wasEnabled ? "enabled\n" : "disabled\n", 0600))
            return false;
    }
    return runCmd({"systemctl", "enable", "nftables"});
}

bool restoreNftables() {
    std::string state;
    if (!readFile(kNftablesRecord, state)) return true;
    if (state == "disabled\n" && !runCmd({"systemctl", "disable", "nftables"})) return false;
    return removeFile(kNftablesRecord);
}

// Our unit is wanted at boot and by every (re)start of nftables.service, and
// is started now so that nftables' restart carries it along.
bool startUnit() {
    return runCmd({"systemctl", "add-wants", "sysinit.target", kUnit}) &&
           runCmd({"systemctl", "add-wants", "nftables.service", kUnit}) && runCmd({"systemctl", "start", kUnit});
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

FirewallSettings readFirewall(const Value& payload) {
    return {boolOf(payload, "enabled", false), boolOf(payload, "block-all-incoming", false),
            boolOf(payload, "stealth-mode", false)};
}

bool FirewallHandler::apply(const ParsedPayload& payload) {
    const FirewallSettings settings = readFirewall(payload.tree);
    if (!settings.enabled) return true;
    const bool blockAllIncoming = settings.blockAllIncoming;
    const bool stealthMode = settings.stealthMode;
    if (!programInstalled("nft"))
        return failStep(LOG_ERR, "[FirewallHandler] nft is missing: install the nftables package");
    if (!makeDirs(kRulesDir, 0755) ||
        !writeFile(kRulesPath, renderFirewallRuleset(blockAllIncoming, stealthMode), 0644) ||
        !runCmd({"nft", "-f", kRulesPath}))
        return false;
    if (!enableNftables() || !startUnit())
        return failStep(LOG_ERR, "[FirewallHandler] the table is loaded but will not come back after a reboot");
    logMsg(LOG_INFO, "[FirewallHandler] applied nftables rules");
    return true;
}

bool FirewallHandler::revert(const ParsedPayload&) {
    // The unit goes first: a restart of nftables in flight would load the
    // table again after its deletion.
    bool ok = runCmd({"systemctl", "disable", "--now", kUnit});
    // A table already gone is what revert wants.
    if (probeCmd({"nft", "list", "table", "inet", "nimbalos_fw"}))
        ok = runCmd({"nft", "delete", "table", "inet", "nimbalos_fw"}) && ok;
    ok = removeFile(kRulesPath) && ok;
    removeDirIfEmpty(kRulesDir);
    return restoreNftables() && ok;
}

bool FirewallHandler::verify(const ParsedPayload& payload, std::string& reason) {
    if (!readFirewall(payload.tree).enabled || probeCmd({"nft", "list", "table", "inet", "nimbalos_fw"})) return true;
    reason = "the nftables table inet nimbalos_fw is not loaded";
    return false;
}

}  // namespace nimbalos::profile
