#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirstBootHandler.h"
#include "PayloadHandlers.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kDropIn[] = "/etc/cloud/cloud.cfg.d/99-nimbalos-firstboot.cfg";
const char kDone[] = "/var/lib/gnome-initial-setup/.gnome-initial-setup-done";
const char kKeyfile[] = "/etc/dconf/db/local.d/00-nimbalos-firstboot";
const char kLock[] = "/etc/dconf/db/local.d/locks/nimbalos-firstboot";
const char kStamp[] = "/etc/nimbalprofiled/firstboot.done";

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

struct SkipCase {
    const char* name;
    const char* skip;
    std::vector<std::string> modules;
    const char* tail;
};

const SkipCase kSkipCases[] = {
    {"no skip list", "", {}, ""},
    {"software update and siri", "[\"software-update\",\"siri\"]", {"package-update-upgrade-install", "puppet"},
     "# Modules disabled by first-boot skip list\n"
     "disabled_modules:\n"
     "  - package-update-upgrade-install\n"
     "  - puppet\n"
     "\n"
     "# Software update skipped \u2014 apt managed by software-update payload\n"
     "package_update: false\n"
     "package_upgrade: false\n"},
    {"tos found inside photos", "[\"photos\"]", {"final-message"},
     "# Modules disabled by first-boot skip list\ndisabled_modules:\n  - final-message\n\n"},
    {"unknown item", "[\"weather\"]", {}, ""},
    {"table order whatever the list order", "[\"onboarding\",\"location\",\"privacy\"]",
     {"ntp", "users-groups", "write-files"},
     "# Modules disabled by first-boot skip list\ndisabled_modules:\n  - ntp\n  - users-groups\n"
     "  - write-files\n\n"},
    {"every item", "[\"software-update\",\"location\",\"privacy\",\"tos\",\"passcode\",\"restore\","
     "\"biometric\",\"siri\",\"android-migration\",\"onboarding\"]",
     {"package-update-upgrade-install", "ntp", "users-groups", "final-message", "set-passwords", "chef",
      "mcollective", "puppet", "migrator", "write-files"},
     nullptr},
    // Only table names reach the file, never the skip text itself.
    {"hostile text", "[\"siri\\n\\\"runcmd\\\": [\\\"reboot\\\"]\",\"$(reboot)`id`; {}\"]", {"puppet"},
     "# Modules disabled by first-boot skip list\ndisabled_modules:\n  - puppet\n\n"},
};

class FirstBootDropIn : public ::testing::TestWithParam<SkipCase> {};

TEST_P(FirstBootDropIn, DisablesTheModulesOfTheSkipList) {
    EXPECT_EQ(firstBootModules(GetParam().skip), GetParam().modules);
    const std::string text = renderCloudInitDropIn(GetParam().skip);
    if (GetParam().tail) EXPECT_EQ(text, std::string(kDropInHead) + GetParam().tail);
    else EXPECT_EQ(text.rfind(kDropInHead, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(, FirstBootDropIn, ::testing::ValuesIn(kSkipCases),
                         [](const auto& info) { return caseName(info.param.name); });

void expectApplied(const TempRoot& root, const std::string& uuid, const std::string& skipJson) {
    EXPECT_EQ(readText(root.at(kDropIn)), renderCloudInitDropIn(skipJson));
    EXPECT_EQ(readText(root.at(kKeyfile)), kInitialSetupKeyfile);
    EXPECT_EQ(readText(root.at(kStamp)), uuid + "\n");
    EXPECT_EQ(readText(root.at(kDone)), "");
    for (const char* path : {kDropIn, kKeyfile, kStamp, kDone}) EXPECT_EQ(fileMode(root.at(path)), 0644u) << path;
    for (const char* dir : {"/etc/cloud/cloud.cfg.d", "/var/lib/gnome-initial-setup", "/etc/dconf/db/local.d",
                            "/etc/nimbalprofiled"})
        EXPECT_EQ(fileMode(root.at(dir)), 0755u) << dir;
}

TEST(FirstBootApply, WritesDropInSuppressionAndStampInOrder) {
    TempRoot root;
    const ParsedPayload payload =
        payloadFromYaml("{type: first-boot, uuid: fb-1, skip: [software-update, siri]}");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_TRUE(FirstBootHandler().apply(payload));
    expectApplied(root, "fb-1", "[\"software-update\",\"siri\"]");
    EXPECT_EQ(commands.commands(), std::vector<std::string>{"dconf update 2>/dev/null"});
    std::vector<std::string> infos;
    for (const auto& [priority, line] : log.lines())
        if (priority == LOG_INFO) infos.push_back(line);
    EXPECT_EQ(infos, (std::vector<std::string>{"[FirstBootHandler] wrote cloud-init drop-in",
                                               "[FirstBootHandler] suppressed GNOME Initial Setup",
                                               "[FirstBootHandler] first-boot complete, stamp written"}));
}

TEST(FirstBootApply, TheSecondTypeOverwritesTheSameFiles) {
    TempRoot root;
    CommandRecorder commands;
    EXPECT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb-1, skip: [siri]}")));
    EXPECT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: setup-assistant, uuid: sa-2}")));
    expectApplied(root, "sa-2", "");
}

TEST(FirstBootApply, AUuidWithALineBreakIsRefused) {
    TempRoot root;
    const ParsedPayload payload = payloadFromYaml("{type: first-boot, uuid: \"fb\\nsecond line\"}");
    ASSERT_EQ(payload.uuid, "fb\nsecond line");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_FALSE(FirstBootHandler().apply(payload));
    EXPECT_FALSE(fileExists(kStamp));
    EXPECT_FALSE(fileExists(kDropIn));
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_TRUE(log.contains("[FirstBootHandler] refused", LOG_WARNING));
}

TEST(FirstBootRevert, RemovesConfigAndStampButKeepsInitialSetupDone) {
    TempRoot root;
    const ParsedPayload payload = payloadFromYaml("{type: first-boot, uuid: fb-1, skip: [tos]}");
    {
        CommandRecorder applying;
        FirstBootHandler().apply(payload);
    }
    writeText(root.at(kLock), "/org/gnome/initial-setup/run-on-guest\n");
    CommandRecorder commands;
    LogCapture log;
    FirstBootHandler().revert(payload);
    for (const char* path : {kDropIn, kKeyfile, kLock, kStamp}) EXPECT_FALSE(fileExists(path)) << path;
    EXPECT_TRUE(fileExists(kDone));
    EXPECT_EQ(commands.commands(), std::vector<std::string>{"dconf update 2>/dev/null"});
    EXPECT_TRUE(log.contains("[FirstBootHandler] reverted first-boot config uuid=fb-1", LOG_INFO));
}

}  // namespace
