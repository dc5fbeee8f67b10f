/*
 * Installs keyfiles and locks with dconfInstall and reads them back with the dconf command, so the
 * compiled database and the profile are tested along with the files. SetUp gives each test an
 * empty user database, which leaves the system databases as the source of a value until write
 * stores one. The state in /etc is shared between tests, so TearDown removes both keyfile names
 * and the site's files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConsumerSupport.h"
#include "payloads/Dconf.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kSiteProfile[] = "user-db:user\nsystem-db:local\n";

// A user's session on the sandbox's system: no DCONF_PROFILE, so dconf reads
// the profile in /etc like a login does, with an empty user database.
class DconfConsumer : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("DCONF_PROFILE");
        ::setenv("XDG_CONFIG_HOME", mHome.path().c_str(), 1);
    }
    // The results are ignored because a test may have removed a keyfile already or never installed
    // it.
    void TearDown() override {
        dconfRemove("00-test");
        dconfRemove("00-other");
        shell("rm -rf /etc/dconf/profile /etc/dconf/db/local /etc/dconf/db/local.d");
    }

    static std::string read(const std::string& key) {
        std::string out;
        capture("dconf read " + shellQuote(key), out);
        return out;
    }
    // A write through the user's own dconf service, as a settings tool does.
    static int write(const std::string& key, const std::string& value, std::string& out) {
        return capture("dbus-run-session -- dconf write " + shellQuote(key) + " " + shellQuote(value), out);
    }

    TempDir mHome;
};

TEST_F(DconfConsumer, ASessionReadsTheDatabaseAndCannotChangeALockedKey) {
    // The third argument lists the locked keys, one path a line; free-key is left out of it as the
    // counterpart.
    ASSERT_TRUE(dconfInstall("00-test", "[org/x]\nlocked-key=7\nfree-key='a'\n", "/org/x/locked-key\n"));
    EXPECT_EQ(readText("/etc/dconf/profile/user"), "user-db:user\nsystem-db:nimbalos\n");
    EXPECT_EQ(read("/org/x/locked-key"), "7\n");
    std::string out;
    EXPECT_NE(write("/org/x/locked-key", "8", out), 0);
    EXPECT_NE(out.find("non-writable"), std::string::npos) << out;
    EXPECT_EQ(read("/org/x/locked-key"), "7\n");
    // The user database comes first in the profile, so 'b' hides the installed 'a' for a key
    // without a lock.
    EXPECT_EQ(write("/org/x/free-key", "'b'", out), 0) << out;
    EXPECT_EQ(read("/org/x/free-key"), "'b'\n");
}

TEST_F(DconfConsumer, OutranksTheSitesDatabaseAndGivesItsProfileBack) {
    ASSERT_TRUE(makeDirs("/etc/dconf/profile", 0755));
    writeText("/etc/dconf/profile/user", kSiteProfile);
    ASSERT_TRUE(makeDirs("/etc/dconf/db/local.d", 0755));
    writeText("/etc/dconf/db/local.d/00-site", "[org/x]\nshared='site'\nsite-only='site'\n");
    // The site's database has to be compiled before ours goes in, or there would be nothing to
    // outrank or to fall back to.
    ASSERT_TRUE(dconfUpdate());
    ASSERT_TRUE(dconfInstall("00-test", "[org/x]\nshared='ours'\n", ""));
    ASSERT_TRUE(dconfInstall("00-other", "[org/y]\nk=1\n", ""));
    // Both databases hold `shared` and ours wins; `site-only` is found only in the site's, so the
    // lookup falls through to it.
    EXPECT_EQ(read("/org/x/shared"), "'ours'\n");
    EXPECT_EQ(read("/org/x/site-only"), "'site'\n");
    // One keyfile is still installed, so the profile has to keep naming our database until
    // 00-other goes too.
    ASSERT_TRUE(dconfRemove("00-test"));
    EXPECT_EQ(read("/org/x/shared"), "'site'\n");
    EXPECT_EQ(read("/org/y/k"), "1\n");
    ASSERT_TRUE(dconfRemove("00-other"));
    // dconf read prints nothing for a key without a value.
    EXPECT_EQ(read("/org/y/k"), "");
    EXPECT_EQ(readText("/etc/dconf/profile/user"), kSiteProfile);
    EXPECT_FALSE(fileExists("/etc/dconf/db/nimbalos"));
    EXPECT_FALSE(fileExists("/etc/dconf/db/nimbalos.d"));
}

TEST_F(DconfConsumer, AKeyfileDconfCannotCompileIsReported) {
    // A uint32 cannot hold -5, so compiling fails. The next install uses the same name, so the
    // valid keyfile takes the place of the refused one.
    EXPECT_FALSE(dconfInstall("00-test", "[org/x]\nk=uint32 -5\n", ""));
    EXPECT_TRUE(dconfInstall("00-test", "[org/x]\nk=uint32 5\n", ""));
    EXPECT_EQ(read("/org/x/k"), "uint32 5\n");
}

}  // namespace
