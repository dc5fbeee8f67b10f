#include "FirewallHandler.h"

#include "Log.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {
namespace {

const char kRulesDir[] = "/etc/nftables.d";
const char kRulesPath[] = "/etc/nftables.d/nimbalos.nft";

}  // namespace

std::string renderFirewallRuleset(bool blockAllIncoming, bool stealthMode) {
    std::string out =
        "# NimbalOS managed firewall \u2014 do not edit\n"
        // Declared empty first so that the flush also works when the table is new.
        "table inet nimbalos_fw\n"
        "flush table inet nimbalos_fw\n"
        "table inet nimbalos_fw {\n"
        "  chain input {\n";
    out += std::string("    type filter hook input priority 0; policy ") + (blockAllIncoming ? "drop" : "accept") + ";\n";
    if (blockAllIncoming) {
        out += "    ct state established,related accept\n"
               "    iif lo accept\n";
        if (!stealthMode) out += "    ip protocol icmp accept\n";
    }
    out += "  }\n"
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
    makeDirs(kRulesDir, 0755);
    writeFile(kRulesPath, renderFirewallRuleset(blockAllIncoming, stealthMode), 0644);
    runCmd(std::string("nft -f ") + kRulesPath + " 2>/dev/null");
    runCmd("systemctl enable nftables 2>/dev/null");
    logMsg(LOG_INFO, "[FirewallHandler] applied nftables rules");
    return true;
}

void FirewallHandler::revert(const ParsedPayload&) {
    runCmd("nft delete table inet nimbalos_fw 2>/dev/null");
    removeFile(kRulesPath);
}

}  // namespace nimbalos::profile
