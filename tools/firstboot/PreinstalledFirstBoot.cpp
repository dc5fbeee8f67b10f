#include "PreinstalledFirstBoot.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "NimbalProfileService.h"
#include "Offline.h"
#include "ProfileStore.h"
#include "RootPath.h"
#include "payloads/PayloadHandler.h"
#include "payloads/PayloadHandlers.h"

namespace nimbalos::firstboot {
namespace {

using profile::kPreinstalledDir;

std::vector<std::string> preinstalledFiles() {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(rooted(kPreinstalledDir).c_str()), ::closedir);
    while (dir) {
        const dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        // The daemon's own rule for what counts as a preinstalled document.
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name.find(".nconfig") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool firstBootType(const std::string& type) { return type == "first-boot" || type == "setup-assistant"; }

}  // namespace

size_t applyPreinstalledFirstBoot() {
    size_t failed = 0;
    const profile::ProfileStore store;
    for (const std::string& name : preinstalledFiles()) {
        const std::string path = std::string(kPreinstalledDir) + "/" + name;
        std::string text;
        if (!profile::readFile(path, text)) {
            logMsg(LOG_WARNING, "[nimbalprofiled-firstboot] cannot read %s", path.c_str());
            continue;
        }
        const ctl::ValidationReport report = ctl::validateDocument(std::vector<uint8_t>(text.begin(), text.end()), "");
        if (!report.acceptable()) {
            logMsg(LOG_WARNING, "[nimbalprofiled-firstboot] %s would be refused, left to the daemon", path.c_str());
            continue;
        }
        // An installed profile's settings were written when it was applied.
        profile::ParsedProfile installed;
        if (store.load(report.profile.uuid, installed)) continue;
        for (const profile::ParsedPayload& payload : report.profile.payloads) {
            if (!firstBootType(payload.type)) continue;
            if (profile::PayloadHandler* handler = profile::PayloadHandlerRegistry::get(payload.type);
                !handler || !handler->apply(payload))
                ++failed;
        }
    }
    return failed;
}

}  // namespace nimbalos::firstboot
