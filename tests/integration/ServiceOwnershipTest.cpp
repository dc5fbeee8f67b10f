// Profiles sharing what their payloads write, over the real bus: a protected
// profile keeps its setting against less trusted ones and gets it back when
// an equal one that took it over leaves; a setting is reverted only when no
// installed payload wants it any more.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

// The file in which these tests see who holds the setting: it names the server of the profile in
// force, and is gone when no profile wants one.
const char kTimesyncdFile[] = "/etc/systemd/timesyncd.conf.d/nimbalos.conf";

// The payload uuid is derived from the profile's, "ts-locked" for "locked", so log lines and the
// record can be matched to a profile.
std::string timeServerProfile(const std::string& uuid, const std::string& server, const std::string& removal) {
    return profileYaml(uuid, {{"time-server", "ts-" + uuid, "    server: " + server + "\n"}}, removal);
}

// The newline in the search text makes the server name match to its end, so "ntp.a" is not found
// in a line for "ntp.a.example".
bool timeServerIs(const std::string& server) {
    return readText(kTimesyncdFile).find("NTP=" + server + "\n") != std::string::npos;
}

class Ownership : public DaemonTest {};

// Trust decides who may take over a protected setting. The unsigned intruder is installed but its
// payload is held back, while peer, trusted like the holder, takes the setting even though its own
// policy is free.
TEST_F(Ownership, ALockedTrustedTimeServerOutlastsLesserProfilesAndComesBack) {
    install(Signers::instance().trusted(timeServerProfile("locked", "ntp.locked.example", "locked")));
    ASSERT_TRUE(timeServerIs("ntp.locked.example")) << readText(kTimesyncdFile);

    install(toBytes(timeServerProfile("intruder", "ntp.intruder.example", "free")));
    EXPECT_TRUE(timeServerIs("ntp.locked.example")) << readText(kTimesyncdFile);
    EXPECT_TRUE(
        mLog.waitFor("nimbalprofiled: time-server stays with profile uuid=locked (locked, trusted): payload "
                     "type=time-server uuid=ts-intruder of profile uuid=intruder (unsigned) not applied"))
        << mLog.dump();
    ASSERT_TRUE(remove("intruder").ok);
    EXPECT_TRUE(timeServerIs("ntp.locked.example")) << "removing a payload that owns nothing reverts nothing";

    install(Signers::instance().trusted(timeServerProfile("peer", "ntp.peer.example", "free")));
    EXPECT_TRUE(timeServerIs("ntp.peer.example")) << readText(kTimesyncdFile);
    // The locked profile was not installed again, so its server can come back just because the
    // daemon kept its payload as a waiting claim.
    ASSERT_TRUE(remove("peer").ok);
    EXPECT_TRUE(timeServerIs("ntp.locked.example")) << readText(kTimesyncdFile);
}

// Between two free unsigned profiles the later one wins. Removing it hands the setting back to the
// first, and the file goes with the last claim.
TEST_F(Ownership, TheLastProfileThatWantsASettingRevertsIt) {
    install(toBytes(timeServerProfile("first", "ntp.first.example", "free")));
    install(toBytes(timeServerProfile("second", "ntp.second.example", "free")));
    EXPECT_TRUE(timeServerIs("ntp.second.example"));
    ASSERT_TRUE(remove("second").ok);
    EXPECT_TRUE(timeServerIs("ntp.first.example")) << readText(kTimesyncdFile);
    ASSERT_TRUE(remove("first").ok);
    EXPECT_FALSE(std::filesystem::exists(kTimesyncdFile));
}

TEST_F(Ownership, APreinstalledProfileFollowsTheSameRules) {
    install(Signers::instance().trusted(timeServerProfile("locked", "ntp.locked.example", "locked")));
    ASSERT_TRUE(mDaemon.stop());
    // An unsigned document placed while the daemon is stopped, to be picked up at the next start.
    // Coming from the preinstalled folder gives it no extra rank over the locked, trusted profile.
    writeText(std::string(kPreinstalledPath) + "/late.nconfig", timeServerProfile("late", "ntp.late.example", "free"));
    ASSERT_TRUE(mDaemon.start()) << mLog.dump();
    // Confirms that the late profile was installed, without which the check below would pass for
    // the wrong reason.
    EXPECT_TRUE(mLog.waitFor("[installProfileDirect] installed uuid=late")) << mLog.dump();
    EXPECT_TRUE(timeServerIs("ntp.locked.example")) << readText(kTimesyncdFile);
}

TEST_F(Ownership, TheRecordListsEveryPayloadThatWantsATarget) {
    install(toBytes(timeServerProfile("first", "a.example", "free")));
    install(toBytes(timeServerProfile("second", "b.example", "free")));
    const std::string record = readText(std::string(kStatePath) + "/targets.list");
    // One JSON array a line, in install order. The last field is "owner" on the claim in force,
    // here the later of two equals, and empty on the one that waits.
    EXPECT_NE(record.find("[\"time-server\",\"first\",\"time-server\",\"ts-first\",\"\"]\n"
                          "[\"time-server\",\"second\",\"time-server\",\"ts-second\",\"owner\"]\n"),
              std::string::npos)
        << record;
    // The mask drops the special bits, and the comparison is exact: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(std::filesystem::status(std::string(kStatePath) + "/targets.list").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace nimbalos::test
