#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "payloads/Dconf.h"
#include "payloads/FirstBootHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kDropIn[] = "/etc/cloud/cloud.cfg.d/99-nimbalos-firstboot.cfg";
const char kDone[] = "/etc/skel/.config/gnome-initial-setup-done";
const char kKeyfile[] = "/etc/dconf/db/nimbalos.d/00-nimbalos-firstboot";
const char kStamp[] = "/etc/nimbalprofiled/firstboot.done";
const char kGdmConf[] = "/etc/gdm3/daemon.conf";
const char kDconfUpdate[] = "dconf update";

const char kDropInHead[] =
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

// The shape of Debian's /etc/cloud/cloud.cfg, shortened.
const char kCloudCfg[] =
    "users:\n   - default\n"
    "cloud_init_modules:\n - migrator\n - write-files\n - users-groups\n - ssh\n"
    "cloud_config_modules:\n - set-passwords\n - ntp\n - [runcmd, always]\n"
    "cloud_final_modules:\n - package-update-upgrade-install\n - write-files-deferred\n - puppet\n"
    " - final-message\n"
    "system_info:\n   distro: debian\n";

std::vector<CloudModuleList> debianLists() {
    std::vector<CloudModuleList> lists;
    EXPECT_TRUE(readCloudModuleLists(kCloudCfg, lists));
    return lists;
}

struct SkipCase {
    const char* name;
    const char* skip;
    std::vector<std::string> modules;
    const char* tail;
};

const char kFinalWithoutFinalMessage[] =
    "# Modules disabled by first-boot skip list\ncloud_final_modules:\n  - package-update-upgrade-install\n"
    "  - write-files-deferred\n  - puppet\n\n";

// `skip` is the value of the payload's `skip` key in the document ("" for none).
const SkipCase kSkipCases[] = {
    {"no skip list", "", {}, ""},
    {"software update and siri",
     "[software-update, siri]",
     {"package-update-upgrade-install", "puppet"},
     "# Modules disabled by first-boot skip list\n"
     "cloud_final_modules:\n"
     "  - write-files-deferred\n"
     "  - final-message\n"
     "\n"
     "# Software update skipped \u2014 apt managed by software-update payload\n"
     "package_update: false\n"
     "package_upgrade: false\n"},
    // Entries are matched whole: photos holds tos, privacy-policy privacy.
    {"photos switches nothing off", "[photos]", {}, ""},
    {"privacy-policy switches nothing off", "[privacy-policy]", {}, ""},
    {"a longer software-update is another entry", "[software-update-later, no-software-update]", {}, ""},
    {"one text is one entry", "tos", {"final-message"}, kFinalWithoutFinalMessage},
    {"unknown item", "[weather]", {}, ""},
    // write-files-deferred is a module of its own, not a longer spelling.
    {"module names match whole",
     "[onboarding]",
     {"write-files"},
     "# Modules disabled by first-boot skip list\ncloud_init_modules:\n  - migrator\n  - users-groups\n"
     "  - ssh\n\n"},
    {"every list that holds one",
     "[location, privacy, passcode]",
     {"ntp", "users-groups", "set-passwords"},
     "# Modules disabled by first-boot skip list\ncloud_init_modules:\n  - migrator\n  - write-files\n  - ssh\n"
     "cloud_config_modules:\n  - [runcmd, always]\n\n"},
    {"a module no list holds", "[restore]", {"chef"}, ""},
    {"every item",
     "[software-update, location, privacy, tos, passcode, restore, biometric, siri, android-migration, onboarding]",
     {"package-update-upgrade-install", "ntp", "users-groups", "final-message", "set-passwords", "chef", "mcollective",
      "puppet", "migrator", "write-files"},
     "# Modules disabled by first-boot skip list\ncloud_init_modules:\n  - ssh\n"
     "cloud_config_modules:\n  - [runcmd, always]\ncloud_final_modules:\n  - write-files-deferred\n\n"
     "# Software update skipped \u2014 apt managed by software-update payload\n"
     "package_update: false\npackage_upgrade: false\n"},
    // Only names of cloud-init's own lists reach the file, never the skip text.
    {"hostile text",
     "[siri, \"siri\\n\\\"runcmd\\\": [\\\"reboot\\\"]\", \"$(reboot)`id`; {}\"]",
     {"puppet"},
     "# Modules disabled by first-boot skip list\ncloud_final_modules:\n  - package-update-upgrade-install\n"
     "  - write-files-deferred\n  - final-message\n\n"},
    {"a list holding a mapping is no skip list", "[tos, {siri: x}]", {}, ""},
};

class FirstBootDropIn : public ::testing::TestWithParam<SkipCase> {};

TEST_P(FirstBootDropIn, WritesCloudInitsListsWithoutTheSkippedModules) {
    const SkipCase& c = GetParam();
    const std::string yaml =
        std::string("{type: first-boot, uuid: fb-1") + (*c.skip ? std::string(", skip: ") + c.skip : "") + "}";
    const std::vector<std::string> skip = readFirstBootSkip(payloadFromYaml(yaml).tree);
    EXPECT_EQ(firstBootModules(skip), c.modules);
    EXPECT_EQ(renderCloudInitDropIn(skip, debianLists()), std::string(kDropInHead) + c.tail);
}

INSTANTIATE_TEST_SUITE_P(, FirstBootDropIn, ::testing::ValuesIn(kSkipCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(FirstBootDropInLists, AListLeftEmptyIsWrittenEmpty) {
    std::vector<CloudModuleList> lists;
    ASSERT_TRUE(readCloudModuleLists("cloud_final_modules: [puppet]\n", lists));
    EXPECT_EQ(renderCloudInitDropIn({"siri"}, lists),
              std::string(kDropInHead) + "# Modules disabled by first-boot skip list\ncloud_final_modules: []\n\n");
}

struct ListCase {
    const char* name;
    const char* yaml;
    bool ok;
    // key, then "name=yaml" per entry, one string per list
    std::vector<std::string> lists;
};

const ListCase kListCases[] = {
    {"the three lists in file order",
     "cloud_final_modules: [a]\ncloud_init_modules:\n - b\n - c\n",
     true,
     {"cloud_final_modules a=a", "cloud_init_modules b=b c=c"}},
    {"entries keep their form",
     "cloud_config_modules:\n - [runcmd, always]\n - {name: ssh, frequency: once}\n"
     " - cc_puppet.py\n",
     true,
     {"cloud_config_modules runcmd=[runcmd, always] ssh={name: ssh, frequency: once} cc_puppet.py=cc_puppet.py"}},
    {"texts that need quotes get them",
     "cloud_init_modules:\n - \"a b\"\n - [x, 'c: d']\n",
     true,
     {"cloud_init_modules a b=\"a b\" x=[x, \"c: d\"]"}},
    {"other keys are passed over",
     "users: [default]\nsystem_info: {distro: debian, paths: [a, b]}\n"
     "cloud_init_modules: [a]\n",
     true,
     {"cloud_init_modules a=a"}},
    {"a list that is no list is passed over", "cloud_init_modules: none\n", true, {}},
    {"an empty file sets nothing", "# only a comment\n", true, {}},
    {"the last of a repeated key wins",
     "cloud_init_modules: [a]\ncloud_init_modules: [b]\n",
     true,
     {"cloud_init_modules b=b"}},
    {"broken YAML", "cloud_init_modules: [a\n", false, {}},
    {"an alias is not followed", "x: &l [a]\ncloud_init_modules: *l\n", false, {}},
    {"not a mapping", "- a\n- b\n", false, {}},
};

class CloudModuleLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(CloudModuleLists, ReadsTheListsAFileSets) {
    std::vector<CloudModuleList> lists;
    ASSERT_EQ(readCloudModuleLists(GetParam().yaml, lists), GetParam().ok);
    if (!GetParam().ok) return;
    std::vector<std::string> seen;
    for (const CloudModuleList& list : lists) {
        std::string line = list.key;
        for (const CloudModule& m : list.modules) line += " " + m.name + "=" + m.yaml;
        seen.push_back(line);
    }
    EXPECT_EQ(seen, GetParam().lists);
}

INSTANTIATE_TEST_SUITE_P(, CloudModuleLists, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(CloudModuleNames, MatchTheWayCloudInitReadsThem) {
    const std::pair<const char*, const char*> same[] = {{"write-files", "write-files"},
                                                        {"write_files", "write-files"},
                                                        {"cc_write_files.py", "write-files"},
                                                        {" ntp ", "ntp"}};
    for (const auto& [a, b] : same) EXPECT_TRUE(sameCloudModule(a, b)) << a << " " << b;
    const std::pair<const char*, const char*> different[] = {{"write-files-deferred", "write-files"},
                                                             {"files", "write-files"},
                                                             {"", ""},
                                                             {"ntp", "ntpd"}};
    for (const auto& [a, b] : different) EXPECT_FALSE(sameCloudModule(a, b)) << a << " " << b;
}

TEST(CloudModuleMerge, TheLastFileThatSetsAListWinsAndTheDropInItselfIsLeftOut) {
    TempRoot root;
    ASSERT_TRUE(makeDirs("/etc/cloud/cloud.cfg.d", 0755));
    writeText(root.at("/etc/cloud/cloud.cfg"), kCloudCfg);
    writeText(root.at("/etc/cloud/cloud.cfg.d/50-site.cfg"), "cloud_config_modules: [site-one]\n");
    writeText(root.at("/etc/cloud/cloud.cfg.d/60-broken.cfg"), "cloud_config_modules: [\n");
    writeText(root.at("/etc/cloud/cloud.cfg.d/70-site.txt"), "cloud_config_modules: [not-a-drop-in]\n");
    writeText(root.at(kDropIn), "cloud_config_modules: [ours]\ncloud_init_modules: [ours]\n");
    LogCapture log;
    const std::vector<CloudModuleList> lists = cloudInitModuleLists();
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].key, "cloud_init_modules");
    EXPECT_EQ(lists[0].modules.size(), 4u);
    EXPECT_EQ(lists[1].key, "cloud_config_modules");
    ASSERT_EQ(lists[1].modules.size(), 1u);
    EXPECT_EQ(lists[1].modules[0].name, "site-one");
    EXPECT_EQ(lists[2].key, "cloud_final_modules");
    EXPECT_TRUE(log.contains("[FirstBootHandler] cannot read the module lists of /etc/cloud/cloud.cfg.d/60-broken.cfg",
                             LOG_WARNING))
        << log.dump();
}

struct GdmCase {
    const char* name;
    const char* before;
    const char* after;
};

const GdmCase kGdmCases[] = {
    {"Debian's file",
     "# GDM configuration storage\n\n[daemon]\n# Uncomment the line below to force the login screen"
     " to use Xorg\n#WaylandEnable=false\n\n[security]\n\n[xdmcp]\n",
     "# GDM configuration storage\n\n[daemon]\n# Uncomment the line below to force the login screen to use Xorg\n"
     "#WaylandEnable=false\n\nInitialSetupEnable=false\n[security]\n\n[xdmcp]\n"},
    {"a setting of the administrator's is replaced", "[daemon]\nInitialSetupEnable = true\nAutomaticLogin=x\n",
     "[daemon]\nInitialSetupEnable=false\nAutomaticLogin=x\n"},
    {"the same key elsewhere is left alone", "[chooser]\nInitialSetupEnable=true\n[daemon]\n",
     "[chooser]\nInitialSetupEnable=true\n[daemon]\nInitialSetupEnable=false\n"},
    {"no daemon section", "[security]\n", "[security]\n[daemon]\nInitialSetupEnable=false\n"},
    {"a longer key is another key", "[daemon]\nInitialSetupEnableX=true\n",
     "[daemon]\nInitialSetupEnableX=true\nInitialSetupEnable=false\n"},
};

class GdmInitialSetup : public ::testing::TestWithParam<GdmCase> {};

TEST_P(GdmInitialSetup, IsTurnedOffInTheDaemonSection) {
    EXPECT_EQ(disableGdmInitialSetup(GetParam().before), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(, GdmInitialSetup, ::testing::ValuesIn(kGdmCases),
                         [](const auto& info) { return caseName(info.param.name); });

// Every file and folder under the root with its mode and content.
std::map<std::string, std::string> gTree;
std::string gTreeRoot;

int noteEntry(const char* path, const struct stat* st, int flag, struct FTW*) {
    const std::string rel = std::string(path).substr(gTreeRoot.size());
    gTree[rel] = std::to_string(st->st_mode) + (flag == FTW_F ? ":" + readText(path) : "");
    return 0;
}

std::map<std::string, std::string> treeOf(const TempRoot& root, const char* top) {
    gTree.clear();
    gTreeRoot = root.path();
    nftw(root.at(top).c_str(), noteEntry, 16, FTW_PHYS);
    return gTree;
}

// The folders a stock system with the package and dconf has.
void stockSystem(const TempRoot& root) {
    for (const char* dir : {"/etc/skel", "/etc/dconf/db", "/etc/nimbalprofiled"}) ASSERT_TRUE(makeDirs(dir, 0755));
    writeText(root.at("/etc/skel/.bashrc"), "# bash\n");
}

class FirstBootApply : public ::testing::Test {
protected:
    void SetUp() override {
        stockSystem(mRoot);
        ASSERT_TRUE(makeDirs("/etc/cloud/cloud.cfg.d", 0755));
        writeText(mRoot.at("/etc/cloud/cloud.cfg"), kCloudCfg);
        writeText(mRoot.at("/etc/cloud/cloud.cfg.d/05_logging.cfg"), "output: {}\n");
    }

    TempRoot mRoot;
    CommandRecorder mCommands;
    LogCapture mLog;
};

TEST_F(FirstBootApply, WritesDropInSuppressionAndStampInOrder) {
    ASSERT_TRUE(
        FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb-1, skip: [software-update, siri]}")));
    EXPECT_EQ(readText(mRoot.at(kDropIn)), renderCloudInitDropIn({"software-update", "siri"}, debianLists()));
    EXPECT_EQ(readText(mRoot.at(kKeyfile)), kInitialSetupKeyfile);
    EXPECT_EQ(readText(mRoot.at(kStamp)), "fb-1\n");
    EXPECT_EQ(readText(mRoot.at(kDone)), "");
    for (const char* path : {kDropIn, kStamp, kDone}) EXPECT_EQ(fileMode(mRoot.at(path)), 0644u) << path;
    EXPECT_EQ(fileMode(mRoot.at("/etc/skel/.config")), 0755u);
    EXPECT_FALSE(fileExists(kGdmConf));
    EXPECT_EQ(mCommands.commands(), std::vector<std::string>{kDconfUpdate});
    std::vector<std::string> infos;
    for (const auto& [priority, line] : mLog.lines())
        if (priority == LOG_INFO && line.rfind("[FirstBootHandler]", 0) == 0) infos.push_back(line);
    EXPECT_EQ(infos, (std::vector<std::string>{"[FirstBootHandler] wrote cloud-init drop-in",
                                               "[FirstBootHandler] suppressed GNOME Initial Setup",
                                               "[FirstBootHandler] first-boot complete, stamp written"}));
}

TEST_F(FirstBootApply, TheSecondTypeOverwritesTheSameFiles) {
    EXPECT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb-1, skip: [siri]}")));
    EXPECT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: setup-assistant, uuid: sa-2}")));
    EXPECT_EQ(readText(mRoot.at(kDropIn)), renderCloudInitDropIn({}, debianLists()));
    EXPECT_EQ(readText(mRoot.at(kStamp)), "sa-2\n");
}

TEST_F(FirstBootApply, AUuidWithALineBreakIsRefused) {
    const ParsedPayload payload = payloadFromYaml("{type: first-boot, uuid: \"fb\\nsecond line\"}");
    ASSERT_EQ(payload.uuid, "fb\nsecond line");
    EXPECT_FALSE(FirstBootHandler().apply(payload));
    EXPECT_FALSE(fileExists(kStamp));
    EXPECT_FALSE(fileExists(kDropIn));
    EXPECT_TRUE(mCommands.commands().empty());
    EXPECT_TRUE(mLog.contains("[FirstBootHandler] refused", LOG_WARNING));
}

TEST_F(FirstBootApply, GdmsFirstBootModeIsTurnedOffAndComesBack) {
    ASSERT_TRUE(makeDirs("/etc/gdm3", 0755));
    const std::string stock = "# GDM configuration storage\n\n[daemon]\n\n[security]\n";
    writeText(mRoot.at(kGdmConf), stock);
    const ParsedPayload payload = payloadFromYaml("{type: first-boot, uuid: fb-1}");
    ASSERT_TRUE(FirstBootHandler().apply(payload));
    EXPECT_EQ(readText(mRoot.at(kGdmConf)), disableGdmInitialSetup(stock));
    FirstBootHandler().revert(payload);
    EXPECT_EQ(readText(mRoot.at(kGdmConf)), stock);
}

TEST_F(FirstBootApply, ADconfThatDoesNotCompileFailsTheApply) {
    CommandRecorder failing(1 << 8);
    EXPECT_FALSE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb-1}")));
    EXPECT_FALSE(mLog.contains("[FirstBootHandler] suppressed GNOME Initial Setup")) << mLog.dump();
    EXPECT_FALSE(fileExists(kStamp));
}

TEST_F(FirstBootApply, AnUnwritableDropInFailsTheApply) {
    ASSERT_EQ(::chmod(mRoot.at("/etc/cloud/cloud.cfg.d").c_str(), 0555), 0);
    // Root writes through a mode; a file in the drop-in's place stops it.
    ASSERT_TRUE(makeDirs(std::string(kDropIn) + ".tmp/x", 0755));
    ASSERT_TRUE(makeDirs(kDropIn, 0755));
    EXPECT_FALSE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb-1}")));
    EXPECT_TRUE(mLog.contains("[FirstBootHandler] cannot write /etc/cloud/cloud.cfg.d/99-nimbalos-firstboot.cfg",
                              LOG_ERR))
        << mLog.dump();
    EXPECT_TRUE(mCommands.commands().empty());
}

TEST_F(FirstBootApply, RevertLeavesEtcAsItWas) {
    ASSERT_TRUE(makeDirs("/etc/gdm3", 0755));
    writeText(mRoot.at(kGdmConf), "[daemon]\n");
    const auto before = treeOf(mRoot, "/etc");
    const ParsedPayload payload = payloadFromYaml("{type: first-boot, uuid: fb-1, skip: [tos]}");
    ASSERT_TRUE(FirstBootHandler().apply(payload));
    mCommands.clear();
    FirstBootHandler().revert(payload);
    EXPECT_EQ(treeOf(mRoot, "/etc"), before);
    EXPECT_EQ(mCommands.commands(), std::vector<std::string>{kDconfUpdate});
    EXPECT_TRUE(mLog.contains("[FirstBootHandler] reverted first-boot config uuid=fb-1", LOG_INFO));
}

TEST(FirstBootRevertWithoutCloudInit, RemovesTheFoldersItMade) {
    TempRoot root;
    stockSystem(root);
    const auto before = treeOf(root, "/etc");
    CommandRecorder commands;
    const ParsedPayload payload = payloadFromYaml("{type: first-boot, uuid: fb-1, skip: [siri]}");
    ASSERT_TRUE(FirstBootHandler().apply(payload));
    // No module list to take puppet out of.
    EXPECT_EQ(readText(root.at(kDropIn)), kDropInHead);
    FirstBootHandler().revert(payload);
    EXPECT_EQ(treeOf(root, "/etc"), before);
}

}  // namespace
