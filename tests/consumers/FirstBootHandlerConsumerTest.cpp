#include <gtest/gtest.h>

#include <string>

#include "ConsumerSupport.h"
#include "FirstBootHandler.h"
#include "PayloadHandlers.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kDropIn[] = "/etc/cloud/cloud.cfg.d/99-nimbalos-firstboot.cfg";

std::string yamlView() { return yamlAsJson(kDropIn); }

bool cloudInitInstalled() { return shell("command -v cloud-init >/dev/null") == 0; }

class FirstBootConsumer : public ::testing::Test {
protected:
    void TearDown() override { FirstBootHandler().revert(payloadFromYaml("{type: first-boot, uuid: fb}")); }
};

TEST_F(FirstBootConsumer, DropInIsTheYamlItSaysWithoutSkipList) {
    ASSERT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb}")));
    EXPECT_EQ(yamlView(),
              "{\"final_message\": \"\", \"network\": {\"config\": \"disabled\"}, \"resize_rootfs\": false, "
              "\"ssh_pwauth\": false}\n");
}

TEST_F(FirstBootConsumer, DropInCarriesTheDisabledModulesAndPackageSwitches) {
    ASSERT_TRUE(FirstBootHandler().apply(payloadFromYaml(
        "{type: first-boot, uuid: fb, skip: [software-update, siri, \"x: y\\n\\\"runcmd\\\": [reboot]\"]}")));
    EXPECT_EQ(yamlView(),
              "{\"disabled_modules\": [\"package-update-upgrade-install\", \"puppet\"], \"final_message\": \"\", "
              "\"network\": {\"config\": \"disabled\"}, \"package_update\": false, \"package_upgrade\": false, "
              "\"resize_rootfs\": false, \"ssh_pwauth\": false}\n");
}

TEST_F(FirstBootConsumer, CloudInitMergesTheDropInIntoItsConfiguration) {
    if (!cloudInitInstalled()) GTEST_SKIP() << "cloud-init is not installed";
    ASSERT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb, skip: [software-update]}")));
    std::string out;
    EXPECT_EQ(cloudInitSchema(kDropIn, out), 0) << out;
    capture("/usr/bin/python3 -c 'from cloudinit import stages\nc = stages.Init().cfg\n"
            "print(c[\"network\"], c[\"resize_rootfs\"], c[\"ssh_pwauth\"], repr(c[\"final_message\"]), "
            "c[\"package_update\"], c[\"package_upgrade\"])'",
            out);
    EXPECT_EQ(out, "{'config': 'disabled'} False False '' False False\n");
}

TEST_F(FirstBootConsumer, InitialSetupIsSuppressedThroughDconf) {
    ASSERT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb}")));
    TempDir home;
    writeText(home.path() + "/profile", "system-db:local\n");
    std::string out;
    capture("DCONF_PROFILE=" + home.path() + "/profile dconf read /org/gnome/initial-setup/run-on-guest", out);
    EXPECT_EQ(out, "false\n");
    EXPECT_TRUE(fileExists("/var/lib/gnome-initial-setup/.gnome-initial-setup-done"));
    EXPECT_EQ(readText("/etc/nimbalprofiled/firstboot.done"), "fb\n");
}

TEST_F(FirstBootConsumer, RevertRemovesItsFilesAndRecompiles) {
    const ParsedPayload payload = payloadFromYaml("{type: first-boot, uuid: fb}");
    ASSERT_TRUE(FirstBootHandler().apply(payload));
    FirstBootHandler().revert(payload);
    TempDir home;
    writeText(home.path() + "/profile", "system-db:local\n");
    std::string out;
    capture("DCONF_PROFILE=" + home.path() + "/profile dconf read /org/gnome/initial-setup/run-on-guest", out);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fileExists(kDropIn));
    EXPECT_FALSE(fileExists("/etc/nimbalprofiled/firstboot.done"));
    EXPECT_TRUE(fileExists("/var/lib/gnome-initial-setup/.gnome-initial-setup-done"));
}

}  // namespace
