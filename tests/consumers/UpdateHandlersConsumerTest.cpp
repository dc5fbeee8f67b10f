/*
 * Applies software-update and time-server payloads and checks them through apt-config and a real
 * systemd-timesyncd instead of trusting the written files alone. The time-server fixture records
 * the restart command, and the tests start the daemon themselves when they need its view. Every
 * test ends in a revert by uuid in TearDown, because the drop-ins lie in the live /etc.
 */
#include <gtest/gtest.h>

#include <string>

#include "ConsumerSupport.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "payloads/UpdateHandlers.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

// The dump is apt's merged view of all its configuration files, so it shows the value that wins
// and not just what one file says.
std::string aptDump() {
    std::string out;
    capture("apt-config dump", out);
    return out;
}

class SoftwareUpdateConsumer : public ::testing::Test {
protected:
    void TearDown() override { mHandler.revert(payloadFromYaml("{type: software-update, uuid: su}")); }

    SoftwareUpdateHandler mHandler;
};

TEST_F(SoftwareUpdateConsumer, AptReadsThePeriodicAndUnattendedSettings) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(
        "{type: software-update, uuid: su, automatic: {check: true, download: false, install-os-updates: true}, "
        "deferral: {os-updates-days: 14}}")));
    const std::string dump = aptDump();
    EXPECT_NE(dump.find("APT::Periodic::Update-Package-Lists \"1\";"), std::string::npos) << dump;
    // A false must be written out as "0"; leaving the key out would let a value from another file
    // stand.
    EXPECT_NE(dump.find("APT::Periodic::Download-Upgradeable-Packages \"0\";"), std::string::npos) << dump;
    EXPECT_NE(dump.find("APT::Periodic::Unattended-Upgrade \"1\";"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Unattended-Upgrade::MinimalSteps \"true\";"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Unattended-Upgrade::InstallOnShutdown \"false\";"), std::string::npos) << dump;

    mHandler.revert(payloadFromYaml("{type: software-update, uuid: su}"));
    const std::string after = aptDump();
    // Of this key only the value 1 is ruled out, while MinimalSteps must be gone altogether.
    EXPECT_EQ(after.find("APT::Periodic::Unattended-Upgrade \"1\";"), std::string::npos) << after;
    EXPECT_EQ(after.find("Unattended-Upgrade::MinimalSteps"), std::string::npos) << after;
}

// systemd-timesyncd itself, on the sandbox's bus, reports what it parsed.
class TimeServerConsumer : public ::testing::Test {
protected:
    void TearDown() override { mHandler.revert(payloadFromYaml("{type: time-server, uuid: ts}")); }

    // The system and fallback servers of a fresh daemon, one line each.
    static std::string serversSeenByTimesyncd() {
        // timesyncd reads its configuration when it starts, so every call needs a new process. The
        // object is local and lives until the properties have been read.
        OutputWatch daemon({"env", "SYSTEMD_LOG_TARGET=console", "/lib/systemd/systemd-timesyncd"});
        return busProperties("org.freedesktop.timesync1", "/org/freedesktop/timesync1",
                             "org.freedesktop.timesync1.Manager", "SystemNTPServers FallbackNTPServers");
    }

    CommandRecorder mCommands;
    TimeServerHandler mHandler;
};

TEST_F(TimeServerConsumer, TimesyncdUsesTheListedServersAndTheFallbacks) {
    if (shell("test -x /lib/systemd/systemd-timesyncd") != 0) GTEST_SKIP() << "systemd-timesyncd is not installed";
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: time-server, uuid: ts, server: [ntp1.example, ntp2.example]}")));
    // In the bus notation "as 2" means an array of two strings. The first line holds the system
    // servers, the second the fallbacks, in the order requested.
    EXPECT_EQ(serversSeenByTimesyncd(),
              "as 2 \"ntp1.example\" \"ntp2.example\"\nas 2 \"0.debian.pool.ntp.org\" \"1.debian.pool.ntp.org\"\n");
    EXPECT_EQ(mCommands.commands(), std::vector<std::string>{"systemctl restart systemd-timesyncd"});

    mHandler.revert(payloadFromYaml("{type: time-server, uuid: ts}"));
    // Back to no servers and the fallbacks built into timesyncd.
    EXPECT_EQ(serversSeenByTimesyncd().rfind("as 0\nas 4 ", 0), 0u);
}

TEST_F(TimeServerConsumer, TheListReplacesServersSetEarlier) {
    if (shell("test -x /lib/systemd/systemd-timesyncd") != 0) GTEST_SKIP() << "systemd-timesyncd is not installed";
    ASSERT_TRUE(makeDirs("/etc/systemd/timesyncd.conf.d", 0755));
    // Drop-ins are read in name order, so 10-site.conf comes before nimbalos.conf. NTP= lines add
    // up, and only an empty one clears the list; without it the result would be "as 2" with
    // site.example in front.
    writeText("/etc/systemd/timesyncd.conf.d/10-site.conf", "[Time]\nNTP=site.example\n");
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: time-server, uuid: ts, server: ntp1.example}")));
    const std::string servers = serversSeenByTimesyncd();
    removeFile("/etc/systemd/timesyncd.conf.d/10-site.conf");
    // Compares the first line only, since the fallbacks do not matter here.
    EXPECT_EQ(servers.substr(0, servers.find('\n')), "as 1 \"ntp1.example\"") << servers;
}

TEST_F(TimeServerConsumer, ShellTextInTheServerStaysOneSetting) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: time-server, uuid: ts, server: \"a;$(reboot)`id`'\"}")));
    std::string out;
    capture("systemd-analyze cat-config systemd/timesyncd.conf", out);
    // The quotes and the parentheses reach the file unchanged on a single line, after the empty
    // NTP= that clears earlier servers.
    EXPECT_NE(
        out.find("# /etc/systemd/timesyncd.conf.d/nimbalos.conf\n[Time]\nNTP=\nNTP=a;$(reboot)`id`'\nFallbackNTP="),
        std::string::npos)
        << out;
    // The one command is a fixed text, so nothing from the server name has reached a command line.
    EXPECT_EQ(mCommands.commands(), std::vector<std::string>{"systemctl restart systemd-timesyncd"});
}

}  // namespace
