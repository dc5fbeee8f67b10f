/*
 * Checks the helpers that install and remove dconf settings: a keyfile, an optional lock file
 * beside it, and the profile line that makes dconf read the resulting database. Each install or
 * remove test first builds a TempRoot, so paths under /etc land in a scratch tree, and a
 * CommandRecorder, so `dconf update` is noted down and can be given an exit status. Files are then
 * read through `root.at()`, while `fileExists` and `makeDirs` take the plain path. The removal
 * tests start from a real install, because what has to be undone depends on what the install
 * found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payloads/Dconf.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kKeyfile[] = "/etc/dconf/db/nimbalos.d/00-test";
const char kLocks[] = "/etc/dconf/db/nimbalos.d/locks/00-test";
const char kOtherKeyfile[] = "/etc/dconf/db/nimbalos.d/00-other";
const char kOurProfile[] = "user-db:user\nsystem-db:nimbalos\n";
const std::vector<std::string> kUpdate = {"dconf update"};

struct ProfileCase {
    const char* name;
    const char* before;
    const char* after;
};

// The new line goes in front of the first database that is not the user's, since dconf gives
// earlier system databases precedence: "user-db:user, system-db:local" becomes user, nimbalos,
// local. Names are compared whole, so nimbalos2 does not count as already present. Empty text
// gains no user-db line.
const ProfileCase kProfileCases[] = {
    {"empty", "", "system-db:nimbalos\n"},
    {"user database only", "user-db:user\n", kOurProfile},
    {"before the site database", "user-db:user\nsystem-db:local\n",
     "user-db:user\nsystem-db:nimbalos\nsystem-db:local\n"},
    {"before a file database", "# site\nuser-db:user\nfile-db:/x/db\n",
     "# site\nuser-db:user\nsystem-db:nimbalos\nfile-db:/x/db\n"},
    {"no final line break", "user-db:user", "user-db:user\nsystem-db:nimbalos\n"},
    {"already named", "user-db:user\nsystem-db:local\nsystem-db:nimbalos\n",
     "user-db:user\nsystem-db:local\nsystem-db:nimbalos\n"},
    {"a longer name is another database", "user-db:user\nsystem-db:nimbalos2\n",
     "user-db:user\nsystem-db:nimbalos\nsystem-db:nimbalos2\n"},
};

class DconfProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(DconfProfile, NamesTheDatabaseBeforeTheSitesOwn) {
    EXPECT_EQ(profileWithDatabase(GetParam().before), GetParam().after);
}

// gtest accepts only letters, digits and underscores in these names, so the readable case names go
// through `caseName`.
INSTANTIATE_TEST_SUITE_P(, DconfProfile, ::testing::ValuesIn(kProfileCases),
                         [](const auto& info) { return caseName(info.param.name); });

// The result stands in single quotes, so an inner single quote and a backslash each gain a
// backslash, while double quotes pass unchanged.
TEST(DconfString, EscapesQuotesAndBackslashes) { EXPECT_EQ(dconfString("a'b\\c \"d\""), "'a\\'b\\\\c \"d\"'"); }

TEST(DconfInstall, WritesKeyfileLocksAndAProfileAndCompiles) {
    TempRoot root;
    CommandRecorder commands;
    EXPECT_TRUE(dconfInstall("00-test", "[a/b]\nk=1\n", "/a/b/k\n"));
    EXPECT_EQ(readText(root.at(kKeyfile)), "[a/b]\nk=1\n");
    EXPECT_EQ(readText(root.at(kLocks)), "/a/b/k\n");
    // With no profile anywhere, the install also supplies the user-db line, which
    // `profileWithDatabase` does not add to empty text.
    EXPECT_EQ(readText(root.at(kDconfProfile)), kOurProfile);
    // The profile is read by each user's own processes, so it must be readable by everyone.
    for (const char* path : {kKeyfile, kLocks, kDconfProfile}) EXPECT_EQ(fileMode(root.at(path)), 0644u) << path;
    for (const char* dir : {"/etc/dconf/db/nimbalos.d", "/etc/dconf/db/nimbalos.d/locks", "/etc/dconf/profile"})
        EXPECT_EQ(fileMode(root.at(dir)), 0755u) << dir;
    EXPECT_EQ(commands.commands(), kUpdate);
}

TEST(DconfInstall, WithoutLocksLeavesNoLockFileBehind) {
    TempRoot root;
    CommandRecorder commands;
    ASSERT_TRUE(dconfInstall("00-test", "[a/b]\nk=1\n", "/a/b/k\n"));
    // Installing the same name again with empty locks must delete the earlier lock file; left
    // behind, it would keep /a/b/k locked.
    EXPECT_TRUE(dconfInstall("00-test", "[a/b]\nk=2\n", ""));
    EXPECT_FALSE(fileExists(kLocks));
    EXPECT_EQ(readText(root.at(kKeyfile)), "[a/b]\nk=2\n");
}

// A profile in /etc hides the packaged one of the same name, so the new file must carry over the
// vendor database. Removal deletes the /etc copy and its folder, which brings the packaged profile
// back into effect.
TEST(DconfInstall, StartsFromThePackagedProfileWhenEtcHasNone) {
    TempRoot root;
    ASSERT_TRUE(makeDirs("/usr/share/dconf/profile", 0755));
    writeText(root.at("/usr/share/dconf/profile/user"), "user-db:user\nsystem-db:vendor\n");
    CommandRecorder commands;
    ASSERT_TRUE(dconfInstall("00-test", "[a/b]\nk=1\n", ""));
    EXPECT_EQ(readText(root.at(kDconfProfile)), "user-db:user\nsystem-db:nimbalos\nsystem-db:vendor\n");
    ASSERT_TRUE(dconfRemove("00-test"));
    EXPECT_FALSE(fileExists(kDconfProfile));
    EXPECT_FALSE(fileExists("/etc/dconf/profile"));
}

TEST(DconfInstall, AFailedCompileIsAFailureThatNamesTheMissingPackage) {
    TempRoot root;
    // 127 << 8 is the wait status for exit code 127, the shell's "command not found".
    CommandRecorder commands(127 << 8);
    LogCapture log;
    EXPECT_FALSE(dconfInstall("00-test", "[a/b]\nk=1\n", ""));
    EXPECT_TRUE(log.contains("the dconf-cli package is not installed", LOG_ERR)) << log.dump();
}

TEST(DconfInstall, AnUnwritableFolderIsAFailure) {
    TempRoot root;
    ASSERT_TRUE(makeDirs("/etc/dconf/db", 0755));
    // A plain file in the folder's place makes the write fail even for root, whom permission bits
    // would not stop.
    writeText(root.at("/etc/dconf/db/nimbalos.d"), "not a folder");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_FALSE(dconfInstall("00-test", "[a/b]\nk=1\n", ""));
    EXPECT_TRUE(log.contains("cannot write the dconf keyfile 00-test", LOG_ERR)) << log.dump();
}

TEST(DconfInstall, RefusesNamesOutsideTheKeyfileFolder) {
    // "locks" would collide with the lock folder; the others are empty, are dot entries, or hold a
    // slash or line break. Refusal must come before any write or command, for removal as well as
    // install.
    for (const char* name : {"", ".", "..", "locks", "../local.d/x", "a/b", "a\nb"}) {
        SCOPED_TRACE(name);
        TempRoot root;
        CommandRecorder commands;
        LogCapture log;
        EXPECT_FALSE(dconfInstall(name, "[a/b]\nk=1\n", "/a/b/k\n"));
        EXPECT_FALSE(dconfRemove(name));
        EXPECT_FALSE(fileExists("/etc/dconf"));
        EXPECT_TRUE(commands.commands().empty());
        EXPECT_TRUE(log.contains("refused dconf keyfile name", LOG_ERR)) << log.dump();
    }
}

TEST(DconfRemove, KeepsTheDatabaseWhileAnotherKeyfileRemains) {
    TempRoot root;
    CommandRecorder commands;
    ASSERT_TRUE(dconfInstall("00-test", "[a/b]\nk=1\n", "/a/b/k\n"));
    ASSERT_TRUE(dconfInstall("00-other", "[a/c]\nk=1\n", ""));
    // The recorded `dconf update` compiles nothing, so the test puts the database there itself.
    writeText(root.at(kDconfDatabase), "compiled");
    commands.clear();
    EXPECT_TRUE(dconfRemove("00-test"));
    EXPECT_FALSE(fileExists(kKeyfile));
    EXPECT_FALSE(fileExists(kLocks));
    EXPECT_TRUE(fileExists(kOtherKeyfile));
    EXPECT_TRUE(fileExists(kDconfDatabase));
    EXPECT_EQ(readText(root.at(kDconfProfile)), kOurProfile);
    EXPECT_EQ(commands.commands(), kUpdate);
}

TEST(DconfRemove, TheLastKeyfileTakesDatabaseFoldersAndProfileAlong) {
    TempRoot root;
    // This folder exists before the install, so it must outlive the last removal, empty.
    ASSERT_TRUE(makeDirs("/etc/dconf/db", 0755));
    CommandRecorder commands;
    ASSERT_TRUE(dconfInstall("00-test", "[a/b]\nk=1\n", "/a/b/k\n"));
    writeText(root.at(kDconfDatabase), "compiled");
    commands.clear();
    EXPECT_TRUE(dconfRemove("00-test"));
    EXPECT_EQ(listDir(root.at("/etc/dconf")), std::vector<std::string>{"db"});
    EXPECT_TRUE(listDir(root.at("/etc/dconf/db")).empty());
    EXPECT_EQ(commands.commands(), kUpdate);
}

TEST(DconfRemove, PutsTheAdministratorsProfileBack) {
    TempRoot root;
    const std::string theirs = "user-db:user\nsystem-db:local\n";
    ASSERT_TRUE(makeDirs("/etc/dconf/profile", 0755));
    writeText(root.at(kDconfProfile), theirs);
    CommandRecorder commands;
    ASSERT_TRUE(dconfInstall("00-test", "[a/b]\nk=1\n", ""));
    // The second install finds the database already named by the first. It must not take that for
    // the administrator's own doing, or the last removal would leave the line in place.
    ASSERT_TRUE(dconfInstall("00-other", "[a/c]\nk=1\n", ""));
    EXPECT_EQ(readText(root.at(kDconfProfile)), "user-db:user\nsystem-db:nimbalos\nsystem-db:local\n");
    ASSERT_TRUE(dconfRemove("00-test"));
    ASSERT_TRUE(dconfRemove("00-other"));
    EXPECT_EQ(readText(root.at(kDconfProfile)), theirs);
    EXPECT_EQ(fileMode(root.at(kDconfProfile)), 0644u);
    EXPECT_FALSE(fileExists("/etc/dconf/db/nimbalos.d"));
}

// Here the nimbalos line was there before the install, so removal must not simply strip every such
// line.
TEST(DconfRemove, AProfileThatAlreadyNamesTheDatabaseIsLeftAlone) {
    TempRoot root;
    const std::string theirs = "user-db:user\nsystem-db:nimbalos\nsystem-db:local\n";
    ASSERT_TRUE(makeDirs("/etc/dconf/profile", 0755));
    writeText(root.at(kDconfProfile), theirs);
    CommandRecorder commands;
    ASSERT_TRUE(dconfInstall("00-test", "[a/b]\nk=1\n", ""));
    EXPECT_EQ(readText(root.at(kDconfProfile)), theirs);
    ASSERT_TRUE(dconfRemove("00-test"));
    EXPECT_EQ(readText(root.at(kDconfProfile)), theirs);
}

}  // namespace
