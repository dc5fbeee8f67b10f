#include <gtest/gtest.h>

#include <string>

#include "payloads/PayloadHandlers.h"
#include "PreinstalledFirstBoot.h"
#include "ProfileParser.h"
#include "ProfileStore.h"
#include "TestSupport.h"
#include "base/Files.h"
#include "payloads/PayloadHandler.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;
using nimbalos::firstboot::applyPreinstalledFirstBoot;

namespace {

const char kDropIn[] = "/etc/cloud/cloud.cfg.d/99-nimbalos-firstboot.cfg";
const char kStamp[] = "/etc/nimbalprofiled/firstboot.done";
const char kTimesyncd[] = "/etc/systemd/timesyncd.conf.d/nimbalos.conf";

std::string profileText(const std::string& uuid, const std::string& payloads) {
    return "id: com.example." + uuid + "\nuuid: " + uuid + "\nscope: system\npayloads:\n" + payloads;
}

const char kFirstBootPayloads[] =
    "  - type: first-boot\n    uuid: fb-payload\n    skip: [siri]\n"
    "  - type: time-server\n    uuid: ts-payload\n    server: ntp.example\n";

class PreinstalledFirstBoot : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"/etc/nimbalprofiled/preinstalled", "/etc/cloud/cloud.cfg.d", "/etc/skel",
                                "/etc/dconf/db", "/var/lib/nimbalprofiled"})
            ASSERT_TRUE(makeDirs(dir, 0755));
    }
    void preinstall(const std::string& name, const std::string& text) {
        writeText(mRoot.at("/etc/nimbalprofiled/preinstalled/" + name), text);
    }

    TempRoot mRoot;
    CommandRecorder mCommands;
    LogCapture mLog;
};

TEST_F(PreinstalledFirstBoot, WritesOnlyTheFirstBootSettingsOfAPreinstalledProfile) {
    preinstall("10-setup.nconfig", profileText("p-1", kFirstBootPayloads));
    EXPECT_EQ(applyPreinstalledFirstBoot(), 0u);
    EXPECT_EQ(readText(mRoot.at(kStamp)), "fb-payload\n");
    EXPECT_TRUE(fileExists(kDropIn));
    // The rest waits for the daemon, which installs the profile whole.
    EXPECT_FALSE(fileExists(kTimesyncd));
    EXPECT_EQ(mCommands.commands(), std::vector<std::string>{"dconf update"});
}

TEST_F(PreinstalledFirstBoot, LeavesAnInstalledProfileToWhatItsApplyWrote) {
    const std::string text = profileText("p-1", kFirstBootPayloads);
    preinstall("10-setup.nconfig", text);
    ParsedProfile stored;
    ASSERT_TRUE(ProfileParser().parse(std::vector<uint8_t>(text.begin(), text.end()), stored));
    ProfileStore store;
    store.load();
    ASSERT_TRUE(store.save(stored));
    EXPECT_EQ(applyPreinstalledFirstBoot(), 0u);
    EXPECT_FALSE(fileExists(kStamp));
    EXPECT_TRUE(mCommands.commands().empty());
}

struct RefusedCase {
    const char* name;
    const char* file;
    std::string text;
};

const RefusedCase kRefusedCases[] = {
    {"a document that does not parse", "10-bad.nconfig", "id: [\n"},
    // An unsigned profile may not carry an "mdm" payload: the daemon refuses it whole.
    {"a profile the signing rule refuses", "10-mdm.nconfig",
     profileText("p-2", std::string(kFirstBootPayloads) + "  - type: mdm\n    uuid: m\n    server-url: https://x\n")},
    {"a file the daemon does not read", "10-setup.yml", profileText("p-3", kFirstBootPayloads)},
};

class PreinstalledRefused : public PreinstalledFirstBoot, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PreinstalledRefused, WritesNothing) {
    preinstall(GetParam().file, GetParam().text);
    EXPECT_EQ(applyPreinstalledFirstBoot(), 0u);
    EXPECT_FALSE(fileExists(kStamp));
    EXPECT_FALSE(fileExists(kDropIn));
    EXPECT_TRUE(mCommands.commands().empty());
}

INSTANTIATE_TEST_SUITE_P(, PreinstalledRefused, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST_F(PreinstalledFirstBoot, CountsAFirstBootPayloadThatFails) {
    preinstall("10-setup.nconfig", profileText("p-1", kFirstBootPayloads));
    CommandRecorder failing(1 << 8);
    EXPECT_EQ(applyPreinstalledFirstBoot(), 1u);
}

}  // namespace
