#include "payloads/UpdateHandlers.h"

#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "base/Command.h"
#include "base/Files.h"

namespace nimbalos::profile {
namespace {

const char kAptPeriodicFile[] = "/etc/apt/apt.conf.d/99-nimbalos-update";
const char kAptUnattendedFile[] = "/etc/apt/apt.conf.d/51-nimbalos-unattended";
const char kTimesyncdDir[] = "/etc/systemd/timesyncd.conf.d";
const char kTimesyncdFile[] = "/etc/systemd/timesyncd.conf.d/nimbalos.conf";
const char kFallbackNtp[] = "0.debian.pool.ntp.org 1.debian.pool.ntp.org";
const std::vector<std::string> kRestartTimesyncd = {"systemctl", "restart", "systemd-timesyncd"};

bool switchOn(const Value& block, const std::string& member) { return scalarOf(block, member) == "true"; }

// At most three digits are read, as the update policy has always done.
int deferralDays(const Value& block) {
    int days = 0;
    return toInt(scalarOf(block, "os-updates-days").substr(0, 3), days) ? days : 0;
}

// timesyncd takes a blank-separated list.
std::string serverList(const std::vector<std::string>& servers) {
    std::string ntp;
    for (const std::string& s : servers) ntp += (ntp.empty() ? "" : " ") + s;
    return ntp;
}

std::string aptSwitch(const char* name, bool on) { return std::string(name) + " \"" + (on ? "1" : "0") + "\";\n"; }

}  // namespace

UpdatePolicy readUpdatePolicy(const Value& payload) {
    UpdatePolicy p;
    if (has(payload, "automatic")) {
        const Value& automatic = mapOf(payload, "automatic");
        p.check = switchOn(automatic, "check");
        p.download = switchOn(automatic, "download");
        p.install = switchOn(automatic, "install-os-updates");
    }
    p.deferralDays = deferralDays(mapOf(payload, "deferral"));
    return p;
}

std::string renderAptPeriodic(const UpdatePolicy& p) {
    return "// NimbalOS managed \u2014 do not edit\n" + aptSwitch("APT::Periodic::Update-Package-Lists", p.check) +
           aptSwitch("APT::Periodic::Download-Upgradeable-Packages", p.download) +
           aptSwitch("APT::Periodic::Unattended-Upgrade", p.install);
}

std::string renderAptUnattended() {
    return "// NimbalOS managed\n"
           "Unattended-Upgrade::MinimalSteps \"true\";\n"
           "Unattended-Upgrade::InstallOnShutdown \"false\";\n";
}

bool readTimeServers(const Value& server, std::vector<std::string>& out) {
    std::vector<std::string> servers;
    if (!textsOf(server, servers)) return false;
    for (const std::string& s : servers)
        if (!fitsConfigLine(s)) return false;
    out = std::move(servers);
    return true;
}

std::string renderTimesyncdConf(const std::vector<std::string>& servers) {
    const std::string ntp = serverList(servers);
    // The empty setting first clears any list read before this drop-in, so
    // the servers replace it rather than join it.
    return "[Time]\nNTP=\nNTP=" + ntp + "\nFallbackNTP=" + kFallbackNtp + "\n";
}

bool SoftwareUpdateHandler::apply(const ParsedPayload& payload) {
    const UpdatePolicy policy = readUpdatePolicy(payload.tree);
    if (!writeFile(kAptPeriodicFile, renderAptPeriodic(policy), 0644)) return false;
    if (policy.deferralDays > 0 && !writeFile(kAptUnattendedFile, renderAptUnattended(), 0644)) return false;
    logMsg(LOG_INFO, "[SoftwareUpdateHandler] applied update policy");
    return true;
}

bool SoftwareUpdateHandler::revert(const ParsedPayload&) {
    const bool periodic = removeFile(kAptPeriodicFile);
    return removeFile(kAptUnattendedFile) && periodic;
}

bool TimeServerHandler::apply(const ParsedPayload& payload) {
    const Value* server = payload.tree.find("server");
    if (!server || (server->kind == Value::SCALAR && server->text.empty())) return true;
    std::vector<std::string> servers;
    if (!readTimeServers(*server, servers))
        return failStep(LOG_ERR, "[TimeServerHandler] refused: the server holds a control character or a backslash");
    if (!makeDirs(kTimesyncdDir, 0755)) return failStep(LOG_ERR, "[TimeServerHandler] cannot create %s", kTimesyncdDir);
    if (!writeFile(kTimesyncdFile, renderTimesyncdConf(servers), 0644)) return false;
    // The servers count only once the daemon has read them again.
    if (!runCmd(kRestartTimesyncd))
        return failStep(LOG_ERR, "[TimeServerHandler] systemd-timesyncd did not restart (package systemd-timesyncd)");
    logMsg(LOG_INFO, "[TimeServerHandler] NTP=%s",
           (server->kind == Value::SCALAR ? server->text : toJson(*server)).c_str());
    return true;
}

bool TimeServerHandler::revert(const ParsedPayload&) {
    if (!removeFile(kTimesyncdFile)) return false;
    removeDirIfEmpty(kTimesyncdDir);
    return runCmd(kRestartTimesyncd);
}

}  // namespace nimbalos::profile
