/*
 * Applies the first-boot handler and checks each thing it leaves behind through the program that
 * uses it: the cloud-init drop-in through a YAML parser and cloud-init's own loader, the skeleton
 * stamp through a copied home, and the dconf key through dconf. Tests that need cloud-init skip
 * themselves where it is missing. The drop-in is read from the system's configuration directory,
 * so TearDown reverts after each test to keep one test's settings out of the next.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "ConsumerSupport.h"
#include "payloads/FirstBootHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos;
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

// The module names of cloud-init's three lists as its own loader merges them.
std::string mergedModuleLists() {
    std::string out;
    // An entry in these lists is either a name or a list whose first item is the name, hence m[0].
    // Each output line starts with the name of its list.
    capture(
        "/usr/bin/python3 -c 'from cloudinit import stages\nc = stages.Init().cfg\n"
        "for k in (\"cloud_init_modules\", \"cloud_config_modules\", \"cloud_final_modules\"):\n"
        " print(k, \" \".join(m if isinstance(m, str) else m[0] for m in c[k]))'",
        out);
    return out;
}

TEST_F(FirstBootConsumer, DropInIsTheYamlItSaysWithoutSkipList) {
    ASSERT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb}")));
    // yamlAsJson sorts the keys, so the order in the file does not matter. Without a skip list,
    // neither module lists nor package settings may appear.
    EXPECT_EQ(yamlView(),
              "{\"final_message\": \"\", \"network\": {\"config\": \"disabled\"}, \"resize_rootfs\": false, "
              "\"ssh_pwauth\": false}\n");
}

// `lists` (mergedModuleLists' lines) with the named modules taken out.
std::string withoutModules(const std::string& lists, const std::set<std::string>& gone) {
    std::istringstream lines(lists);
    std::string out;
    // Works on whole words and joins them with single spaces: "k a b c" without b becomes "k a c".
    // The list's own name is the first word and stays.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, kept;
        while (words >> word)
            if (!gone.count(word)) kept += (kept.empty() ? "" : " ") + word;
        out += kept + "\n";
    }
    return out;
}

TEST_F(FirstBootConsumer, CloudInitRunsEveryModuleButTheSkippedOnes) {
    if (!cloudInitInstalled()) GTEST_SKIP() << "cloud-init is not installed";
    // Taken before apply, so the expected lists follow from the installed cloud-init instead of a
    // fixed copy.
    const std::string before = mergedModuleLists();
    // The last skip entry is a string with a line break and a runcmd line in it; it matches no
    // known name and must not change the lists.
    ASSERT_TRUE(FirstBootHandler().apply(payloadFromYaml(
        "{type: first-boot, uuid: fb, skip: [software-update, siri, onboarding, \"x: y\\n\\\"runcmd\\\": [reboot]\"]}")));
    const std::set<std::string> gone = {"package-update-upgrade-install", "puppet", "write-files"};
    // Removing a module changes the text only if it was listed, so this keeps the comparison below
    // from passing on a module that was never there.
    for (const std::string& module : gone) EXPECT_NE(withoutModules(before, {module}), before) << module;
    const std::string after = mergedModuleLists();
    EXPECT_EQ(after, withoutModules(before, gone));
    // Skipping write-files must not take the longer name with it, which a match on part of the
    // name would do.
    EXPECT_NE(after.find(" write-files-deferred "), std::string::npos) << after;
}

TEST_F(FirstBootConsumer, CloudInitMergesTheDropInIntoItsConfiguration) {
    if (!cloudInitInstalled()) GTEST_SKIP() << "cloud-init is not installed";
    ASSERT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb, skip: [software-update]}")));
    std::string out;
    // The schema check shows that cloud-init accepts the keys; the loader below shows that the
    // values survive the merge with the rest of the configuration.
    EXPECT_EQ(cloudInitSchema(kDropIn, out), 0) << out;
    capture(
        "/usr/bin/python3 -c 'from cloudinit import stages\nc = stages.Init().cfg\n"
        "print(c[\"network\"], c[\"resize_rootfs\"], c[\"ssh_pwauth\"], repr(c[\"final_message\"]), "
        "c[\"package_update\"], c[\"package_upgrade\"])'",
        out);
    // repr makes the empty final message visible as ''. The two package flags come from skipping
    // software-update.
    EXPECT_EQ(out, "{'config': 'disabled'} False False '' False False\n");
}

// A new account starts with GNOME Initial Setup's stamp, as useradd copies it
// from the skeleton; the dconf key reaches sessions through the user profile.
TEST_F(FirstBootConsumer, InitialSetupIsSuppressedForNewAccounts) {
    ASSERT_TRUE(FirstBootHandler().apply(payloadFromYaml("{type: first-boot, uuid: fb}")));
    TempDir home;
    ASSERT_EQ(shell("cp -a /etc/skel/. " + home.path()), 0);
    EXPECT_TRUE(fileExists(home.path() + "/.config/gnome-initial-setup-done"));
    std::string out;
    // The profile is named outright, so a DCONF_PROFILE in the test's environment cannot redirect
    // the read.
    capture("DCONF_PROFILE=/etc/dconf/profile/user dconf read /org/gnome/initial-setup/run-on-guest", out);
    EXPECT_EQ(out, "false\n");
    // The done file records the uuid of the payload that was applied.
    EXPECT_EQ(readText("/etc/nimbalprofiled/firstboot.done"), "fb\n");
}

TEST_F(FirstBootConsumer, RevertRemovesItsFilesAndRecompiles) {
    const ParsedPayload payload = payloadFromYaml("{type: first-boot, uuid: fb}");
    ASSERT_TRUE(FirstBootHandler().apply(payload));
    FirstBootHandler().revert(payload);
    std::string out;
    capture("dconf read /org/gnome/initial-setup/run-on-guest 2>/dev/null", out);
    EXPECT_EQ(out, "");
    // The key reading as empty shows that the database was compiled again; the keyfile's absence
    // keeps a later compile from bringing it back.
    EXPECT_FALSE(fileExists("/etc/dconf/db/nimbalos.d/00-nimbalos-firstboot"));
    EXPECT_FALSE(fileExists(kDropIn));
    EXPECT_FALSE(fileExists("/etc/nimbalprofiled/firstboot.done"));
    EXPECT_FALSE(fileExists("/etc/skel/.config/gnome-initial-setup-done"));
}

}  // namespace
