/*
 * Reads and validates the preinstalled documents in sorted order, then hands their first-boot
 * payloads to the registered handlers. A document whose uuid the store can already load is passed
 * over. Unreadable or refused documents are logged and skipped, while payload failures add to the
 * count that main turns into its exit status.
 */
#include "PreinstalledFirstBoot.h"

#include <string>
#include <string_view>
#include <vector>

#include "Log.h"
#include "NimbalProfileService.h"
#include "Offline.h"
#include "PayloadTypes.h"
#include "ProfileStore.h"
#include "RootPath.h"
#include "base/Files.h"
#include "payloads/PayloadHandler.h"

namespace nimbalos::firstboot {
namespace {

using profile::kPreinstalledDir;

std::vector<std::string> preinstalledFiles() {
    return sortedNames(kPreinstalledDir, profile::namesPreinstalledDocument);
}

// The types that write the first-boot setting.
bool firstBootType(const std::string& type) {
    // The match is on the table row's target, not the type's name, so different types can qualify;
    // a type without a row gives false.
    const profile::PayloadType* row = profile::findPayloadType(type);
    return row != nullptr && row->targetKind == profile::TargetKind::SETTING &&
           std::string_view(row->targetName) == "first-boot";
}

}  // namespace

size_t applyPreinstalledFirstBoot() {
    size_t failed = 0;
    const profile::ProfileStore store;
    for (const std::string& name : preinstalledFiles()) {
        const std::string path = std::string(kPreinstalledDir) + "/" + name;
        std::string text;
        if (!readFile(path, text)) {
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
        // Only whether the load succeeds matters here; the payloads applied below come from the
        // validation report.
        if (store.load(report.profile.uuid, installed)) continue;
        for (const profile::ParsedPayload& payload : report.profile.payloads) {
            if (!firstBootType(payload.type)) continue;
            // A missing handler counts as a failure, and the loop goes on: with three matching
            // payloads, one lacking a handler and one failing to apply, the third is still tried
            // and the count grows by 2.
            if (profile::PayloadHandler* handler = profile::PayloadHandlerRegistry::get(payload.type);
                !handler || !handler->apply(payload))
                ++failed;
        }
    }
    return failed;
}

}  // namespace nimbalos::firstboot
