#pragma once
// First-boot setup: a cloud-init drop-in that leaves the daemon's settings
// alone and drops skipped modules from cloud-init's module lists, GNOME
// Initial Setup suppressed, and a stamp naming the payload.
#include <string>
#include <vector>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

// The entries of a payload's `skip` list (a single text is one entry).
std::vector<std::string> readFirstBootSkip(const Value& payload);
// The cloud-init modules that the skip list's entries switch off, each entry
// matched exactly, in table order.
std::vector<std::string> firstBootModules(const std::vector<std::string>& skip);

// One entry of a cloud-init module list: the module's name and the entry as
// YAML flow text, as cloud-init's own configuration wrote it.
struct CloudModule {
    std::string name;
    std::string yaml;
};
// A module list of cloud-init's configuration (cloud_init_modules,
// cloud_config_modules or cloud_final_modules), in stage order.
struct CloudModuleList {
    std::string key;
    std::vector<CloudModule> modules;
};

// The module lists that a configuration file's YAML text sets; false when
// the text is not a YAML mapping the reader understands.
bool readCloudModuleLists(const std::string& yaml, std::vector<CloudModuleList>& out);
// The module lists as cloud-init merges them from /etc/cloud/cloud.cfg and
// the drop-ins beside it (the last file that sets a list wins), leaving out
// the first-boot drop-in itself.
std::vector<CloudModuleList> cloudInitModuleLists();
// Whether two module names name the same module the way cloud-init reads
// them: '-' and '_' alike, an optional "cc_" prefix and ".py" suffix.
bool sameCloudModule(const std::string& a, const std::string& b);

// The drop-in for a skip list: every list of `lists` that holds a skipped
// module is written again without it.
std::string renderCloudInitDropIn(const std::vector<std::string>& skip, const std::vector<CloudModuleList>& lists);
// `conf` (GDM's daemon.conf) with `InitialSetupEnable=false` in its
// [daemon] section.
std::string disableGdmInitialSetup(const std::string& conf);
extern const char kInitialSetupKeyfile[];

class FirstBootHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
