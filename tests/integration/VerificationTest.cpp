// Verification against the real consumers: what a profile put in place and
// someone changed or lost comes back by itself (a hand-edited keyfile, a
// firewall table gone at a restart) or on VerifyProfiles, which only root
// may call and which leaves the daemon answering while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ConsumerSupport.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

using namespace std::chrono_literals;

// These uuids repeat what examples/payloads/firewall.yml and ethernet.yml contain: install returns
// the profile's, and statuses and summaries are searched for the payload's. A change in those
// files has to be made here too.
const char kFirewallProfile[] = "79ec94e7-4cb9-46c2-9d33-51429195e804";
const char kFirewallPayload[] = "cc444976-2440-4f44-8812-58d95d77ffc4";
const char kEthernetProfile[] = "6528cb49-c95f-46fb-9962-c1699f72b23f";
const char kEthernetPayload[] = "34f4cfb5-2baf-48a1-8462-6235503aa11e";
const std::string kConnDir = "/etc/NetworkManager/system-connections";
// A correction is due about 2 s after the change; the rest is a loaded machine.
constexpr auto kCorrectionWait = 20s;
// A pass corrects what it finds before it answers, so it gets far longer than a plain query.
constexpr std::chrono::minutes kPassTimeout{2};

std::string example(const std::string& name) { return readText(sourceDir() + "/examples/payloads/" + name); }

// The payload's state as GetProfileStatus tells it; "" without one.
std::string statusOf(const std::string& profile, const std::string& payload) {
    const BusReply reply = BusClient().call("GetProfileStatus", {profile});
    // Parsed with exceptions off: a failed call or text that is no JSON ends as "", the same as an
    // unknown payload, so the function can be polled while the daemon is still busy.
    const nlohmann::json status = nlohmann::json::parse(reply.text(), nullptr, false);
    if (!reply.ok || status.is_discarded() || !status.contains("payloads")) return "";
    for (const nlohmann::json& p : status["payloads"])
        if (p.value("uuid", "") == payload) return p.value("state", "");
    return "";
}

// Polls every 100 ms and asks once more after the limit, so a condition met during the last sleep
// still counts and a limit of zero still checks once. The limit does not cut short a `done` that
// is itself slow.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

bool tableLoaded() {
    std::string out;
    // nft exits with an error when the table does not exist, so the exit code alone answers.
    return capture("nft list table inet nimbalos_fw", out) == 0;
}

// Asks NetworkManager for the value it holds, which can differ from the keyfile until a reload.
std::string identityHeld() { return nmcliValue(std::string("uuid ") + kEthernetPayload, "802-1x.identity"); }

// Text that is no JSON gives a discarded value instead of an exception.
nlohmann::json passSummary(const BusReply& reply) { return nlohmann::json::parse(reply.text(), nullptr, false); }

bool lists(const nlohmann::json& list, const std::string& uuid) {
    for (const nlohmann::json& item : list)
        if (item == uuid) return true;
    return false;
}

class Verification : public DaemonTest {
protected:
    // The sandbox runs no systemd: the firewall's unit steps succeed through a
    // stand-in, so that a re-applied table counts as corrected; nft is real.
    void withoutSystemd() {
        writeText(mTools.path() + "/systemctl", "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(mTools.path() + "/systemctl", std::filesystem::perms::owner_all);
        mDaemon.setEnv("PATH", mTools.path() + ":" + std::getenv("PATH"));
        ASSERT_TRUE(mDaemon.restart()) << mLog.dump();
    }

    TempDir mTools;
};

TEST_F(Verification, HandEditedKeyfileIsOverwrittenAndNetworkManagerReadsTheProfileAgain) {
    ASSERT_EQ(install(toBytes(example("ethernet.yml"))), kEthernetProfile);
    ASSERT_EQ(identityHeld(), "jdoe");
    OutputWatch signals({"dbus-monitor", "--system",
                         "type='signal',interface='quabe.nimbalos.IProfileService',member='PayloadStatusChanged'"});
    // The monitor prints NameAcquired once it is on the bus. Editing the file earlier could let
    // the first signal pass unseen.
    ASSERT_TRUE(signals.waitFor("NameAcquired", 10s)) << signals.output();
    const std::string keyfile = kConnDir + "/nimbalos-ethernet-" + kEthernetPayload + ".nmconnection";
    std::string text = readText(keyfile);
    // The search includes the newline, so that only the complete value matches; the replacement
    // leaves the newline out of its length and so keeps the line end.
    const std::size_t at = text.find("identity=jdoe\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, std::string("identity=jdoe").size(), "identity=mallory");
    writeText(keyfile, text);
    std::string out;
    // NetworkManager has to load the edit before the daemon undoes it, so reload and check follow
    // the write directly.
    ASSERT_EQ(capture("nmcli connection reload", out), 0) << out;
    ASSERT_EQ(identityHeld(), "mallory") << "the hand edit reached NetworkManager";

    ASSERT_TRUE(waitFor([] { return statusOf(kEthernetProfile, kEthernetPayload) == "corrected"; }, kCorrectionWait))
        << statusOf(kEthernetProfile, kEthernetPayload) << "\n" << mLog.dump();
    // Keyfile and NetworkManager are checked apart: a restored file that was never reloaded would
    // leave "mallory" active.
    EXPECT_EQ(identityHeld(), "jdoe");
    EXPECT_EQ(readText(keyfile).find("mallory"), std::string::npos);
    const auto notices = daemonLines(mLog, std::string("corrected payload uuid=") + kEthernetPayload);
    // Exactly one: the daemon's own rewrite of the keyfile must not be taken for another change
    // and corrected again.
    ASSERT_EQ(notices.size(), 1u) << mLog.dump();
    EXPECT_NE(notices[0].find(keyfile + " was changed"), std::string::npos) << notices[0];
    // A bus client saw the payload drift, then corrected.
    ASSERT_TRUE(signals.waitFor("string \"corrected\"", 10s)) << signals.output();
    const std::size_t drifted = signals.output().find("string \"drifted\"");
    ASSERT_NE(drifted, std::string::npos) << signals.output();
    // Compares positions in the monitor's output, where an earlier signal has the smaller offset.
    EXPECT_LT(drifted, signals.output().find("string \"corrected\"")) << signals.output();
    EXPECT_NE(signals.output().find(kEthernetPayload), std::string::npos) << signals.output();
}

TEST_F(Verification, VerifyProfilesRestoresADeletedFirewallTableAndSaysSo) {
    withoutSystemd();
    ASSERT_EQ(install(toBytes(example("firewall.yml"))), kFirewallProfile);
    std::string out;
    ASSERT_EQ(capture("nft delete table inet nimbalos_fw", out), 0) << out;
    // Makes sure the table is really gone, or the later check would pass without any correction.
    ASSERT_FALSE(tableLoaded());

    const BusReply reply = mBus.call("VerifyProfiles", {}, kPassTimeout);
    ASSERT_TRUE(reply.ok) << reply.describe() << "\n" << mLog.dump();
    const nlohmann::json summary = passSummary(reply);
    ASSERT_TRUE(summary.is_object()) << reply.text();
    EXPECT_GE(summary.value("checked", 0), 1) << reply.text();
    // A repaired payload is in both lists: "drifted" tells what was found, "corrected" what was
    // put right.
    EXPECT_TRUE(lists(summary["drifted"], kFirewallPayload)) << reply.text();
    EXPECT_TRUE(lists(summary["corrected"], kFirewallPayload)) << reply.text();
    EXPECT_TRUE(summary["failed"].empty()) << reply.text();
    EXPECT_TRUE(tableLoaded());
    EXPECT_EQ(statusOf(kFirewallProfile, kFirewallPayload), "corrected");

    // Nothing differs any more: a second pass only checks.
    const nlohmann::json again = passSummary(mBus.call("VerifyProfiles", {}, kPassTimeout));
    EXPECT_TRUE(again["drifted"].empty()) << again.dump();
    EXPECT_GE(again.value("checked", 0), 1) << again.dump();
}

TEST_F(Verification, ARestartAfterAFlushedRulesetBringsTheTableBackUnasked) {
    withoutSystemd();
    ASSERT_EQ(install(toBytes(example("firewall.yml"))), kFirewallProfile);
    // Stopped before the flush, so that the running daemon cannot notice the loss and only the
    // start can bring the table back.
    ASSERT_TRUE(mDaemon.stop());
    std::string out;
    ASSERT_EQ(capture("nft flush ruleset", out), 0) << out;
    ASSERT_FALSE(tableLoaded());
    ASSERT_TRUE(mDaemon.start()) << mLog.dump();
    // Polled, since the table may come back some time after start has returned.
    EXPECT_TRUE(waitFor(tableLoaded, kCorrectionWait)) << mLog.dump();
}

TEST_F(Verification, OnlyRootMayStartAPass) {
    struct Case {
        const char* caller;
        bool answered;
    };
    for (const Case& c : {Case{"root", true}, Case{"nobody", false}}) {
        SCOPED_TRACE(c.caller);
        // A plain BusClient calls as the test process itself, while asUser sends the call from a
        // child running as the given user.
        const BusClient client = std::string(c.caller) == "root" ? BusClient() : BusClient::asUser(c.caller);
        const BusReply reply = client.call("VerifyProfiles", {}, kPassTimeout);
        EXPECT_EQ(reply.ok, c.answered) << reply.describe();
        // SetUp left no profiles, so nothing is checked. The whole text is compared, which fixes
        // key order and spacing as well as the values.
        if (c.answered)
            EXPECT_EQ(reply.text(), R"({"checked":0,"drifted":[],"corrected":[],"failed":[]})");
        else
            EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.AccessDenied") << reply.describe();
    }
}

TEST_F(Verification, QueriesAreAnsweredWhileAPassRuns) {
    // Every correction asks NetworkManager to reload: a pass of some length.
    constexpr int kProfiles = 40;
    std::vector<std::string> keyfiles;
    for (int i = 0; i < kProfiles; ++i) {
        // 24 characters of prefix and 12 digits make the 36 of a uuid, and one more holds the
        // terminator: i = 7 ends in "-000000000007".
        char profile[37], payload[37];
        std::snprintf(profile, sizeof profile, "0c0ffee0-0000-4000-8000-%012d", i);
        std::snprintf(payload, sizeof payload, "0c0ffee1-0000-4000-8000-%012d", i);
        install(toBytes(profileYaml(profile, {{"ethernet", payload, "    interface: any\n"}})));
        keyfiles.push_back(kConnDir + "/nimbalos-ethernet-" + payload + ".nmconnection");
    }
    // Removed only after the last install, so the pass started next has all 40 to restore.
    for (const std::string& keyfile : keyfiles) std::filesystem::remove(keyfile);

    // Sharing mBus between the threads works because each call opens a connection of its own. If
    // an assertion below returns early, the future's destructor still waits for the pass to end.
    auto pass = std::async(std::launch::async, [this] { return mBus.call("VerifyProfiles", {}, kPassTimeout); });
    int answeredDuring = 0;
    while (pass.wait_for(0s) != std::future_status::ready) {
        const BusReply listed = mBus.call("ListProfiles");
        ASSERT_TRUE(listed.ok) << listed.describe();
        EXPECT_EQ(listed.strings().size(), static_cast<std::size_t>(kProfiles));
        // Asked again after the answer: a reply that came in as the pass ended proves nothing and
        // is not counted.
        if (pass.wait_for(0s) != std::future_status::ready) ++answeredDuring;
    }
    const BusReply done = pass.get();
    ASSERT_TRUE(done.ok) << done.describe();
    EXPECT_EQ(passSummary(done)["corrected"].size(), static_cast<std::size_t>(kProfiles)) << done.text();
    EXPECT_GT(answeredDuring, 0);
    for (const std::string& keyfile : keyfiles) EXPECT_TRUE(std::filesystem::exists(keyfile)) << keyfile;
}

TEST_F(Verification, AnExpiredProfileIsSignalledOnceAndStaysInstalled) {
    const std::string uuid = "e0e0e0e0-0000-4000-8000-000000000002";
    std::string yaml = profileYaml(uuid, {{"restrictions", "e0e0e0e0-0000-4000-8000-000000000003"}});
    // profileYaml writes no lifecycle block when `removal` is empty, so this one is the only one.
    // It goes in front of "payloads:" as a top-level key of its own.
    yaml.insert(yaml.find("payloads:"), "lifecycle:\n  expires-after: 2\n");
    OutputWatch signals({"dbus-monitor", "--system",
                         "type='signal',interface='quabe.nimbalos.IProfileService',member='ProfileExpired'"});
    // The monitor must be listening before the install, as the expiry may follow soon after it.
    ASSERT_TRUE(signals.waitFor("NameAcquired", 10s)) << signals.output();
    ASSERT_EQ(install(toBytes(yaml)), uuid);

    ASSERT_TRUE(signals.waitFor("string \"" + uuid + "\"", kCorrectionWait)) << signals.output() << mLog.dump();
    // Given time for a second one, none comes.
    signals.waitFor("never printed", 3s);
    const std::string seen = signals.output();
    // First and last occurrence are the same only if there is just one. None at all would match
    // too, but the wait above has already ruled that out.
    EXPECT_EQ(seen.find("member=ProfileExpired"), seen.rfind("member=ProfileExpired")) << seen;
    const BusReply listed = mBus.call("ListProfiles");
    EXPECT_EQ(listed.strings(), Strings{uuid}) << listed.describe();
}

}  // namespace
}  // namespace nimbalos::test
