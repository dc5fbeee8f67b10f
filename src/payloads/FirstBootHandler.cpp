#include "FirstBootHandler.h"

#include <cstddef>

#include "Dconf.h"
#include "Log.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {

const char kInitialSetupKeyfile[] =
    "# NimbalOS managed \u2014 skip GNOME Initial Setup\n"
    "[org/gnome/initial-setup]\n"
    "run-on-guest=false\n";

namespace {

struct SkipEntry {
    const char* item;
    const char* module;
};

const SkipEntry kSkipMap[] = {
    {"software-update", "package-update-upgrade-install"},
    {"location", "ntp"},
    {"privacy", "users-groups"},
    {"tos", "final-message"},
    {"passcode", "set-passwords"},
    {"restore", "chef"},
    {"biometric", "mcollective"},
    {"siri", "puppet"},
    {"android-migration", "migrator"},
    {"onboarding", "write-files"},
};
constexpr size_t kSkipMapLen = sizeof kSkipMap / sizeof kSkipMap[0];
static_assert(kSkipMapLen == 10);

const char kCloudCfgDir[] = "/etc/cloud/cloud.cfg.d";
const char kCloudDropIn[] = "/etc/cloud/cloud.cfg.d/99-nimbalos-firstboot.cfg";
const char kInitialSetupDir[] = "/var/lib/gnome-initial-setup";
const char kInitialSetupDone[] = "/var/lib/gnome-initial-setup/.gnome-initial-setup-done";
const char kDconfLocalDir[] = "/etc/dconf/db/local.d";
const char kFirstBootKeyfile[] = "/etc/dconf/db/local.d/00-nimbalos-firstboot";
const char kFirstBootLockFile[] = "/etc/dconf/db/local.d/locks/nimbalos-firstboot";
const char kStampDir[] = "/etc/nimbalprofiled";
const char kStamp[] = "/etc/nimbalprofiled/firstboot.done";

}  // namespace

std::vector<std::string> firstBootModules(const std::string& skip) {
    std::vector<std::string> modules;
    for (const SkipEntry& entry : kSkipMap)
        if (skip.find(entry.item) != std::string::npos) modules.emplace_back(entry.module);
    return modules;
}

std::string renderCloudInitDropIn(const std::string& skip) {
    std::string out =
        "# NimbalOS first-boot configuration \u2014 managed by nimbalprofiled\n"
        "# Applied before cloud-init runs. Do not edit manually.\n"
        "#\n"
        "# nimbalprofiled has already written all managed network,\n"
        "# certificate, and policy configurations. cloud-init only\n"
        "# needs to handle datasource-specific work.\n"
        "\n"
        "# Suppress interactive setup\n"
        "resize_rootfs: false\n"
        "ssh_pwauth: false\n"
        "final_message: \"\"\n"
        "\n"
        "# Preserve nimbalprofiled-managed network settings\n"
        "network:\n"
        "  config: disabled\n"
        "\n";
    const std::vector<std::string> modules = firstBootModules(skip);
    if (!modules.empty()) {
        out += "# Modules disabled by first-boot skip list\n"
               "disabled_modules:\n";
        for (const std::string& module : modules) out += "  - " + module + "\n";
        out += "\n";
    }
    if (skip.find("software-update") != std::string::npos) {
        out += "# Software update skipped \u2014 apt managed by software-update payload\n"
               "package_update: false\n"
               "package_upgrade: false\n";
    }
    return out;
}

bool FirstBootHandler::apply(const ParsedPayload& payload) {
    // The stamp is one line holding the uuid.
    if (hasControlChar(payload.uuid)) {
        logMsg(LOG_WARNING, "[FirstBootHandler] refused: uuid holds a control character");
        return false;
    }
    const std::string skip = field(payload, "skip", "");
    makeDirs(kCloudCfgDir, 0755);
    writeFile(kCloudDropIn, renderCloudInitDropIn(skip), 0644);
    logMsg(LOG_INFO, "[FirstBootHandler] wrote cloud-init drop-in");

    makeDirs(kInitialSetupDir, 0755);
    writeFile(kInitialSetupDone, "", 0644);
    makeDirs(kDconfLocalDir, 0755);
    writeFile(kFirstBootKeyfile, kInitialSetupKeyfile, 0644);
    dconfUpdate();
    logMsg(LOG_INFO, "[FirstBootHandler] suppressed GNOME Initial Setup");

    makeDirs(kStampDir, 0755);
    writeFile(kStamp, payload.uuid + "\n", 0644);
    logMsg(LOG_INFO, "[FirstBootHandler] first-boot complete, stamp written");
    return true;
}

void FirstBootHandler::revert(const ParsedPayload& payload) {
    for (const char* path : {kCloudDropIn, kFirstBootKeyfile, kFirstBootLockFile, kStamp}) removeFile(path);
    dconfUpdate();
    logMsg(LOG_INFO, "[FirstBootHandler] reverted first-boot config uuid=%s", payload.uuid.c_str());
}

}  // namespace nimbalos::profile
