#include "payloads/FirstBootHandler.h"

#include "base/Yaml.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>

#include "payloads/Dconf.h"
#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "RootPath.h"
#include "base/Files.h"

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

// cloud-init's module lists, in the order of its stages.
const char* const kModuleListKeys[] = {"cloud_init_modules", "cloud_config_modules", "cloud_final_modules"};

const char kCloudDir[] = "/etc/cloud";
const char kCloudCfg[] = "/etc/cloud/cloud.cfg";
const char kCloudCfgDir[] = "/etc/cloud/cloud.cfg.d";
const char kCloudDropInName[] = "99-nimbalos-firstboot.cfg";
const char kCloudDropIn[] = "/etc/cloud/cloud.cfg.d/99-nimbalos-firstboot.cfg";
// GNOME Initial Setup runs for an account at its first login unless the
// account's configuration folder holds this stamp; accounts made from now on
// get it from the skeleton.
const char kSkelConfigDir[] = "/etc/skel/.config";
const char kInitialSetupDone[] = "/etc/skel/.config/gnome-initial-setup-done";
// GDM starts the first-boot (new user) mode of GNOME Initial Setup unless
// its configuration turns it off.
const char kGdmConf[] = "/etc/gdm3/daemon.conf";
const char kFirstBootDconf[] = "00-nimbalos-firstboot";
const char kStampDir[] = "/etc/nimbalprofiled";
const char kStamp[] = "/etc/nimbalprofiled/firstboot.done";

// Walks a document's events one at a time.
class YamlReader {
public:
    explicit YamlReader(const std::string& text) : mParser(text) {}

    // Pulls the next event; false on a syntax error.
    bool next() { return mParser.next(mEvent); }
    yaml_event_type_t type() const { return mEvent->type; }
    std::string scalar() const {
        return std::string(reinterpret_cast<const char*>(mEvent->data.scalar.value), mEvent->data.scalar.length);
    }
    bool plain() const { return mEvent->data.scalar.style == YAML_PLAIN_SCALAR_STYLE; }

private:
    YamlParser mParser;
    YamlEvent mEvent;
};

// A plain scalar that means the same in flow context; anything else is quoted.
bool flowSafe(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/';
    });
}

// Renders the node whose first event the reader holds as YAML flow text.
// `name` (when given) receives the module an entry names: the scalar itself,
// a list's first item or a mapping's "name" member.
bool renderNode(YamlReader& in, std::string& out, std::string* name) {
    switch (in.type()) {
        case YAML_SCALAR_EVENT: {
            const std::string text = in.scalar();
            out += in.plain() && flowSafe(text) ? text : yamlQuote(text);
            if (name) *name = text;
            return true;
        }
        case YAML_SEQUENCE_START_EVENT: {
            out += "[";
            for (bool first = true;; first = false) {
                if (!in.next()) return false;
                if (in.type() == YAML_SEQUENCE_END_EVENT) break;
                if (!first) out += ", ";
                const bool isName = first && name && in.type() == YAML_SCALAR_EVENT;
                if (!renderNode(in, out, isName ? name : nullptr)) return false;
            }
            out += "]";
            return true;
        }
        case YAML_MAPPING_START_EVENT: {
            out += "{";
            for (bool first = true;; first = false) {
                if (!in.next()) return false;
                if (in.type() == YAML_MAPPING_END_EVENT) break;
                if (in.type() != YAML_SCALAR_EVENT) return false;
                const std::string key = in.scalar();
                if (!first) out += ", ";
                if (!renderNode(in, out, nullptr) || !in.next()) return false;
                out += ": ";
                const bool isName = key == "name" && name && in.type() == YAML_SCALAR_EVENT;
                if (!renderNode(in, out, isName ? name : nullptr)) return false;
            }
            out += "}";
            return true;
        }
        default:
            // Aliases and anything else this reader does not follow.
            return false;
    }
}

std::string canonicalModule(std::string name) {
    std::replace(name.begin(), name.end(), '-', '_');
    const size_t begin = name.find_first_not_of(" \t");
    const size_t end = name.find_last_not_of(" \t");
    name = begin == std::string::npos ? "" : name.substr(begin, end - begin + 1);
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0) name.resize(name.size() - 3);
    if (name.rfind("cc_", 0) == 0) name.erase(0, 3);
    return name;
}

std::vector<std::string> cloudConfigFiles() {
    const std::vector<std::string> names = sortedNames(kCloudCfgDir, [](const std::string& name) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".cfg") == 0 && name != kCloudDropInName;
    });
    std::vector<std::string> files = {kCloudCfg};
    for (const std::string& name : names) files.push_back(std::string(kCloudCfgDir) + "/" + name);
    return files;
}

bool isSkipped(const std::string& module, const std::vector<std::string>& skipped) {
    return std::any_of(skipped.begin(), skipped.end(),
                       [&module](const std::string& s) { return sameCloudModule(module, s); });
}

std::string renderModuleSection(const std::vector<std::string>& skipped, const std::vector<CloudModuleList>& lists) {
    std::string out;
    for (const CloudModuleList& list : lists) {
        std::string entries;
        bool changed = false;
        for (const CloudModule& module : list.modules) {
            if (isSkipped(module.name, skipped))
                changed = true;
            else
                entries += "  - " + module.yaml + "\n";
        }
        if (changed) out += list.key + (entries.empty() ? ": []\n" : ":\n" + entries);
    }
    return out.empty() ? "" : "# Modules disabled by first-boot skip list\n" + out + "\n";
}

bool suppressInitialSetup() {
    if (!makeDirs(kSkelConfigDir, 0755) || !writeFile(kInitialSetupDone, "", 0644))
        return failStep(LOG_ERR, "[FirstBootHandler] cannot write %s", kInitialSetupDone);
    if (fileExists(kGdmConf)) {
        std::string conf;
        if (!keepOriginal(kGdmConf) || !readFile(kGdmConf, conf) ||
            !writeFile(kGdmConf, disableGdmInitialSetup(conf), 0644))
            return failStep(LOG_ERR, "[FirstBootHandler] cannot turn off GDM's initial setup in %s", kGdmConf);
    }
    return dconfInstall(kFirstBootDconf, kInitialSetupKeyfile, "");
}

}  // namespace

std::vector<std::string> readFirstBootSkip(const Value& payload) { return listOf(payload, "skip"); }

std::vector<std::string> firstBootModules(const std::vector<std::string>& skip) {
    std::vector<std::string> modules;
    for (const SkipEntry& entry : kSkipMap)
        if (std::find(skip.begin(), skip.end(), entry.item) != skip.end()) modules.emplace_back(entry.module);
    return modules;
}

bool sameCloudModule(const std::string& a, const std::string& b) {
    const std::string left = canonicalModule(a);
    return !left.empty() && left == canonicalModule(b);
}

bool readCloudModuleLists(const std::string& yaml, std::vector<CloudModuleList>& out) {
    YamlReader in(yaml);
    if (!in.next() || in.type() != YAML_STREAM_START_EVENT || !in.next()) return false;
    std::vector<CloudModuleList> lists;
    if (in.type() == YAML_DOCUMENT_START_EVENT) {
        if (!in.next()) return false;
        // An empty document, or one that holds a single scalar, sets nothing.
        if (in.type() == YAML_SCALAR_EVENT && in.scalar().empty()) {
            out.clear();
            return true;
        }
        if (in.type() != YAML_MAPPING_START_EVENT) return false;
        for (;;) {
            if (!in.next()) return false;
            if (in.type() == YAML_MAPPING_END_EVENT) break;
            if (in.type() != YAML_SCALAR_EVENT) return false;
            const std::string key = in.scalar();
            if (!in.next()) return false;
            const bool wanted = std::any_of(std::begin(kModuleListKeys), std::end(kModuleListKeys),
                                            [&key](const char* k) { return key == k; });
            if (!wanted || in.type() != YAML_SEQUENCE_START_EVENT) {
                std::string ignored;
                if (!renderNode(in, ignored, nullptr)) return false;
                continue;
            }
            CloudModuleList list{key, {}};
            for (;;) {
                if (!in.next()) return false;
                if (in.type() == YAML_SEQUENCE_END_EVENT) break;
                CloudModule module;
                if (!renderNode(in, module.yaml, &module.name)) return false;
                list.modules.push_back(std::move(module));
            }
            lists.erase(std::remove_if(lists.begin(), lists.end(),
                                       [&key](const CloudModuleList& l) { return l.key == key; }),
                        lists.end());
            lists.push_back(std::move(list));
        }
    }
    out = std::move(lists);
    return true;
}

std::vector<CloudModuleList> cloudInitModuleLists() {
    std::vector<CloudModuleList> merged;
    for (const std::string& path : cloudConfigFiles()) {
        std::string text;
        if (!readFile(path, text)) continue;
        std::vector<CloudModuleList> lists;
        if (!readCloudModuleLists(text, lists)) {
            logMsg(LOG_WARNING, "[FirstBootHandler] cannot read the module lists of %s", path.c_str());
            continue;
        }
        for (CloudModuleList& list : lists) {
            auto same = [&list](const CloudModuleList& l) { return l.key == list.key; };
            merged.erase(std::remove_if(merged.begin(), merged.end(), same), merged.end());
            merged.push_back(std::move(list));
        }
    }
    // Stage order, whatever order the files set them in.
    std::vector<CloudModuleList> ordered;
    for (const char* key : kModuleListKeys)
        for (CloudModuleList& list : merged)
            if (list.key == key) ordered.push_back(std::move(list));
    return ordered;
}

std::string renderCloudInitDropIn(const std::vector<std::string>& skip, const std::vector<CloudModuleList>& lists) {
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
    out += renderModuleSection(firstBootModules(skip), lists);
    if (std::find(skip.begin(), skip.end(), "software-update") != skip.end()) {
        out +=
            "# Software update skipped \u2014 apt managed by software-update payload\n"
            "package_update: false\n"
            "package_upgrade: false\n";
    }
    return out;
}

std::string disableGdmInitialSetup(const std::string& conf) {
    static const std::string kSetting = "InitialSetupEnable=false";
    std::istringstream lines(conf);
    std::string out;
    bool inDaemon = false, done = false;
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(" \t");
        const bool header = start != std::string::npos && line[start] == '[';
        if (header && inDaemon && !done) {
            out += kSetting + "\n";
            done = true;
        }
        if (header) inDaemon = line.compare(start, 8, "[daemon]") == 0;
        if (inDaemon && !header && !done && start != std::string::npos) {
            const size_t eq = line.find('=');
            const size_t keyEnd = eq == std::string::npos ? std::string::npos : line.find_last_not_of(" \t", eq - 1);
            if (eq != std::string::npos && keyEnd != std::string::npos &&
                line.compare(start, keyEnd - start + 1, "InitialSetupEnable") == 0) {
                line = kSetting;
                done = true;
            }
        }
        out += line + "\n";
    }
    if (inDaemon && !done)
        out += kSetting + "\n";
    else if (!done)
        out += "[daemon]\n" + kSetting + "\n";
    return out;
}

bool FirstBootHandler::apply(const ParsedPayload& payload) {
    // The stamp is one line holding the uuid.
    if (hasControlChar(payload.uuid))
        return failStep(LOG_WARNING, "[FirstBootHandler] refused: uuid holds a control character");
    const std::vector<std::string> skip = readFirstBootSkip(payload.tree);
    if (!makeDirs(kCloudCfgDir, 0755) ||
        !writeFile(kCloudDropIn, renderCloudInitDropIn(skip, cloudInitModuleLists()), 0644))
        return failStep(LOG_ERR, "[FirstBootHandler] cannot write %s", kCloudDropIn);
    logMsg(LOG_INFO, "[FirstBootHandler] wrote cloud-init drop-in");

    if (!suppressInitialSetup()) return false;
    logMsg(LOG_INFO, "[FirstBootHandler] suppressed GNOME Initial Setup");

    if (!makeDirs(kStampDir, 0755) || !writeFile(kStamp, payload.uuid + "\n", 0644)) return false;
    logMsg(LOG_INFO, "[FirstBootHandler] first-boot complete, stamp written");
    return true;
}

bool FirstBootHandler::revert(const ParsedPayload& payload) {
    bool ok = removeFile(kCloudDropIn);
    // Made by apply when cloud-init is not installed.
    removeDirIfEmpty(kCloudCfgDir);
    removeDirIfEmpty(kCloudDir);
    ok = removeFile(kInitialSetupDone) && ok;
    removeDirIfEmpty(kSkelConfigDir);
    if (!restoreOriginal(kGdmConf)) ok = failStep(LOG_ERR, "[FirstBootHandler] cannot restore %s", kGdmConf);
    ok = dconfRemove(kFirstBootDconf) && ok;
    ok = removeFile(kStamp) && ok;
    logMsg(LOG_INFO, "[FirstBootHandler] reverted first-boot config uuid=%s", payload.uuid.c_str());
    return ok;
}

}  // namespace nimbalos::profile
