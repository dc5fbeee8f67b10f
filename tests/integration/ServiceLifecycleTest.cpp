// The daemon's life as a process: its start and stop lines, readiness and
// stop notifications, a second instance, restarts and the preinstalled scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <nlohmann/json.hpp>
#include <syslog.h>

#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

using namespace std::chrono_literals;

// Starts, signals and restarts the daemon as a real process and judges it by its syslog lines, its
// notify messages, its exit code and its answers on the bus. Most tests use the daemon that the
// fixture already runs; others spawn a second one or stop the first to prepare files for the next
// start. Log order is checked with positions and expectInOrder, after waiting for the last
// expected line. mLog.mark() comes before an action whose own lines are to be counted. Lists that
// follow directory order go through sorted before they are compared.
Strings sorted(Strings s) {
    std::sort(s.begin(), s.end());
    return s;
}

// Where each of `wanted` first occurs among the daemon's messages; -1 when missing.
std::vector<long> positions(const SandboxLog& log, const std::vector<std::string>& wanted) {
    const std::vector<std::string> messages = log.messages("nimbalprofiled");
    std::vector<long> out;
    for (const std::string& w : wanted) {
        // Matches a part of the message and stops at the first hit, so a wanted text must be
        // specific enough not to occur in an earlier line.
        auto it = std::find_if(messages.begin(), messages.end(),
                               [&](const std::string& m) { return m.find(w) != std::string::npos; });
        out.push_back(it == messages.end() ? -1 : it - messages.begin());
    }
    return out;
}

// The positions must rise strictly: 0, 2, 5 passes, while 0, 5, 2 fails at the third text. Two
// texts found in the same message fail as well. The log is looked at once, so callers wait for the
// final line beforehand.
void expectInOrder(const SandboxLog& log, const std::vector<std::string>& wanted) {
    const std::vector<long> at = positions(log, wanted);
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i], 0) << "missing: " << wanted[i] << "\n" << log.dump();
        if (i > 0) {
            EXPECT_GT(at[i], at[i - 1]) << wanted[i] << " not after " << wanted[i - 1] << "\n" << log.dump();
        }
    }
}

TEST_F(DaemonTest, StartsWithItsLinesInOrderAndAnnouncesReadiness) {
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled: registered as quabe.nimbalos.ProfileService")) << mLog.dump();
    // "nimbalprofiled starting" and "nimbalprofiled: starting" are two separate messages. The
    // colon keeps one from matching the other.
    expectInOrder(mLog, {"nimbalprofiled starting", "nimbalprofiled: registered 57 payload handlers",
                         "nimbalprofiled: starting", "nimbalprofiled: loaded 0 profiles",
                         "nimbalprofiled: registered as quabe.nimbalos.ProfileService"});
    EXPECT_TRUE(mDaemon.notified("READY=1"));
    EXPECT_TRUE(mDaemon.notified("STATUS=Serving profiles"));
    auto line = mLog.waitForLine([&](const SyslogLine& l) { return l.message == "nimbalprofiled starting"; });
    ASSERT_TRUE(line);
    EXPECT_EQ(line->ident, "nimbalprofiled");
    EXPECT_EQ(line->pid, mDaemon.pid());
    EXPECT_EQ(line->priority, LOG_INFO);
    // LOG_DAEMON is defined with the facility number shifted left by three bits, above the
    // priority, while the parsed line holds the plain number: 24 >> 3 is 3.
    EXPECT_EQ(line->facility, LOG_DAEMON >> 3);
}

class StopSignal : public DaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsTheDaemonCleanly) {
    const int sig = GetParam();
    // Notify messages are read through the same log reader as syslog, from their own file in the
    // sandbox.
    SandboxLog notifications(sandboxDir() + "/notify.log");
    ASSERT_TRUE(mDaemon.signal(sig));
    ASSERT_TRUE(mDaemon.waitExit());
    EXPECT_EQ(mDaemon.exitCode(), 0);
    EXPECT_TRUE(notifications.waitForLine([&](const SyslogLine& l) {
        // The whole raw record is compared, pid included, so a notification from another process
        // cannot satisfy the test.
        return l.raw == "pid=" + std::to_string(mDaemon.pid()) + "\tSTOPPING=1";
    })) << notifications.dump();
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled stopped")) << mLog.dump();
    // The log carries the signal's number, 15 for SIGTERM and 2 for SIGINT, so the text is built
    // from the parameter.
    expectInOrder(mLog, {"nimbalprofiled: signal " + std::to_string(sig) + " — stopping", "nimbalprofiled stopped"});
    EXPECT_TRUE(mBus.waitForName(kServiceName, false));
}

// Whatever is not SIGTERM is named "sigint", so a third signal in the list needs its own name, or
// gtest sees a duplicate.
INSTANTIATE_TEST_SUITE_P(, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "sigterm" : "sigint"; });

// The second daemon exits with 0, so the exit code does not show that it failed to get the name.
// The error line and the missing READY=1 do, and the first daemon has to go on serving.
TEST_F(DaemonTest, ASecondDaemonIsNotPrimaryOwnerAndNeverGetsReady) {
    DaemonHarness second;
    ASSERT_TRUE(second.spawn());
    ASSERT_TRUE(second.waitExit());
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(second.notified("READY=1"));
    auto owner = mLog.waitForLine([&](const SyslogLine& l) {
        // Both daemons write to the same log, so lines are told apart by pid.
        return l.pid == second.pid() &&
               l.message == "nimbalprofiled: not primary owner of quabe.nimbalos.ProfileService";
    });
    ASSERT_TRUE(owner) << mLog.dump();
    EXPECT_EQ(owner->priority, LOG_ERR);
    EXPECT_TRUE(mLog.waitForLine([&](const SyslogLine& l) {
        return l.pid == second.pid() && l.message == "nimbalprofiled stopped";
    }));
    EXPECT_TRUE(mDaemon.running());
    EXPECT_TRUE(mBus.call("ListProfiles").ok);
}

// The three profiles differ in signature and removal policy: unsigned, signed by an untrusted
// signer and locked, signed by a trusted one and guarded by a password. A snapshot of answers must
// be equal before and after the restart, and the removals at the end show that order of payloads,
// lock and password were reloaded too.
TEST_F(DaemonTest, RestartKeepsEveryProfileAndItsPayloads) {
    install(toBytes(profileYaml("keep-u", {{"font", "F1"}, {"restrictions", "R1"}})));
    install(Signers::instance().untrusted(profileYaml("keep-v", {{"font", "F2", "    family: Mono\n"}}, "locked")));
    install(Signers::instance().trusted(profileYaml("keep-t",
                                                    {{"mdm", "M1", "    server-url: https://mdm.example.com\n"},
                                                     {"kiosk", "K1"},
                                                     {"removal-password", "P1", "    password: open sesame\n"}},
                                                    "password")));
    // Discovery at start follows the directory, so lists are compared as sets.
    const auto snapshot = [&] {
        std::vector<std::string> answers = sorted(mBus.call("ListProfiles").strings());
        for (const char* uuid : {"keep-u", "keep-v", "keep-t"})
            answers.push_back(mBus.call("GetProfileInfo", {std::string(uuid)}).text());
        for (const char* type : {"font", "restrictions", "mdm", "kiosk", "removal-password"}) {
            Strings objects;
            // Each payload becomes its JSON text, so that objects can be sorted and compared as
            // strings.
            for (const auto& o : nlohmann::json::parse(mBus.call("GetPayloadsOfType", {std::string(type)}).text()))
                objects.push_back(o.dump());
            for (const std::string& o : sorted(objects)) answers.push_back(o);
        }
        answers.push_back(mBus.call("GetMdmServerUrl").text());
        answers.push_back(mBus.call("IsDeviceManaged").boolean() ? "managed" : "unmanaged");
        answers.push_back(mBus.call("IsSupervised").boolean() ? "supervised" : "unsupervised");
        return answers;
    };
    const std::vector<std::string> before = snapshot();
    // Two snapshots full of errors would also be equal. These checks make sure the first one holds
    // real answers: "keep-t" sorts before "keep-u" and "keep-v", and the supervised flag is pushed
    // last.
    EXPECT_EQ(before[0], "keep-t");
    EXPECT_EQ(before.back(), "supervised");

    mLog.mark();
    ASSERT_TRUE(mDaemon.restart()) << mLog.dump();
    EXPECT_TRUE(mLog.waitFor("nimbalprofiled: loaded 3 profiles")) << mLog.dump();
    EXPECT_EQ(snapshot(), before);

    mLog.mark();
    ASSERT_TRUE(mBus.call("RemoveProfile", {std::string("keep-u")}).ok);
    ASSERT_TRUE(mLog.waitFor("removed profile uuid=keep-u"));
    // Payloads are reverted in the opposite order to the document, R1 before F1, although the
    // daemon has been restarted since the install.
    EXPECT_EQ(daemonLines(mLog, "[StubHandler] revert"),
              (std::vector<std::string>{"[StubHandler] revert type=restrictions uuid=R1",
                                        "[StubHandler] revert type=font uuid=F1"}));
    EXPECT_EQ(mBus.call("RemoveProfile", {std::string("keep-v")}).errorName, "quabe.nimbalos.Error.Locked");
    EXPECT_TRUE(mBus.call("RemoveProfile", {std::string("keep-t"), std::string("open sesame")}).ok);
    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{"keep-v"});
}

// Each file stands for one case. a.nconfig is plain, b.nconfig.bak is taken although the name goes
// on after .nconfig, and c.yml is passed over. x.nconfig offers a uuid that is already stored,
// with another font. s.nconfig and u.nconfig both hold an mdm payload, which is accepted only from
// the signed one.
TEST_F(DaemonTest, PreinstalledScanInstallsNewFilesAndSkipsStoredUuids) {
    install(toBytes(profileYaml("pre-x", {{"font", "FX1"}})));
    const std::string dir = kPreinstalledPath;
    writeText(dir + "/a.nconfig", profileYaml("pre-a", {{"font", "FA"}}));
    writeText(dir + "/b.nconfig.bak", profileYaml("pre-b", {{"font", "FB"}}));
    writeText(dir + "/c.yml", profileYaml("pre-c", {{"font", "FC"}}));
    writeText(dir + "/x.nconfig", profileYaml("pre-x", {{"font", "FX2"}}));
    const Bytes signedDoc = Signers::instance().trusted(profileYaml("pre-s", {{"mdm", "MS"}}));
    // Built from the iterator range, so zero bytes in the signed document do not end the string
    // early.
    writeText(dir + "/s.nconfig", std::string(signedDoc.begin(), signedDoc.end()));
    writeText(dir + "/u.nconfig", profileYaml("pre-u", {{"mdm", "MU"}}));

    mLog.mark();
    ASSERT_TRUE(mDaemon.restart()) << mLog.dump();
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled: registered as")) << mLog.dump();
    for (const char* line :
         {"nimbalprofiled: preinstalled a.nconfig → uuid=pre-a",
          "nimbalprofiled: preinstalled b.nconfig.bak → uuid=pre-b",
          "[installProfileDirect] already installed uuid=pre-x, skipping",
          "nimbalprofiled: preinstalled x.nconfig → uuid=pre-x", "nimbalprofiled: preinstalled s.nconfig → uuid=pre-s",
          "[installProfileDirect] type=mdm requires signed profile", "nimbalprofiled: failed to apply u.nconfig"})
        EXPECT_EQ(daemonLines(mLog, line).size(), 1u) << line << "\n" << mLog.dump();
    expectInOrder(mLog, {"nimbalprofiled: scanning /etc/nimbalprofiled/preinstalled for preinstalled profiles",
                         "nimbalprofiled: registered as"});
    EXPECT_TRUE(daemonLines(mLog, "c.yml").empty());
    // The stored pre-x wins: its file is reported as preinstalled, yet the payload FX2 from that
    // file is not applied.
    EXPECT_TRUE(daemonLines(mLog, "uuid=FX2").empty());
    EXPECT_EQ(sorted(mBus.call("ListProfiles").strings()), (Strings{"pre-a", "pre-b", "pre-s", "pre-x"}));

    // Offered again at every start, and nothing is applied twice.
    mLog.mark();
    ASSERT_TRUE(mDaemon.restart()) << mLog.dump();
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled: registered as")) << mLog.dump();
    // The four are a, b, s and x, all stored by now. u.nconfig was refused and never stored, so it
    // is not among them.
    EXPECT_EQ(daemonLines(mLog, "[installProfileDirect] already installed").size(), 4u) << mLog.dump();
    EXPECT_EQ(daemonLines(mLog, "nimbalprofiled: preinstalled ").size(), 4u);
    EXPECT_TRUE(daemonLines(mLog, "[StubHandler] apply").empty());
    EXPECT_EQ(readText(dir + "/a.nconfig"), profileYaml("pre-a", {{"font", "FA"}}));
}

TEST_F(DaemonTest, AStopDuringStartUpEndsTheDaemonBeforeItServes) {
    // The fixture's daemon has to be down first, because the directory is scanned at start. The
    // 30000 payloads make that scan last long enough for a signal to arrive in the middle.
    ASSERT_TRUE(mDaemon.stop());
    std::vector<PayloadSpec> payloads;
    for (int i = 0; i < 30000; ++i) payloads.push_back({"font", "F" + std::to_string(i)});
    writeText(std::string(kPreinstalledPath) + "/big.nconfig", profileYaml("big", payloads));
    mLog.mark();
    ASSERT_TRUE(mDaemon.spawn());
    // The scan is still applying the big profile when the signal comes.
    ASSERT_TRUE(mLog.waitFor("[StubHandler] apply type=font uuid=F0", 60s)) << mLog.dump();
    ASSERT_TRUE(mDaemon.signal(SIGTERM));
    ASSERT_TRUE(mDaemon.waitExit(60s));
    EXPECT_EQ(mDaemon.exitCode(), 0);
    EXPECT_FALSE(mDaemon.notified("READY=1"));
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled stopped", 60s));
    // The signal is acted on only after the profile in progress is finished: the preinstalled line
    // comes before the signal line. The bus name is not registered after that.
    expectInOrder(mLog, {"nimbalprofiled: preinstalled big.nconfig → uuid=big", "nimbalprofiled: signal 15 — stopping",
                         "nimbalprofiled stopped"});
    EXPECT_TRUE(daemonLines(mLog, "registered as").empty()) << mLog.dump();
}

TEST_F(DaemonTest, SigtermDuringALongInstallStillAnswersIt) {
    constexpr int kPayloads = 30000;
    std::vector<PayloadSpec> payloads;
    for (int i = 0; i < kPayloads; ++i) payloads.push_back({"font", "F" + std::to_string(i)});
    const Bytes doc = toBytes(profileYaml("long", payloads));
    // The call blocks until the install is done, so it runs on its own thread while this one
    // watches the log and sends the signal. mBus must not be used here until reply.get() has
    // returned.
    auto reply = std::async(std::launch::async, [&] { return mBus.call("InstallProfile", {doc}, 120s); });
    ASSERT_TRUE(mLog.waitFor("[StubHandler] apply type=font uuid=F0", 60s)) << mLog.dump();
    ASSERT_TRUE(mDaemon.signal(SIGTERM));
    const BusReply r = reply.get();
    ASSERT_TRUE(r.ok) << r.describe();
    EXPECT_EQ(r.text(), "long");
    ASSERT_TRUE(mDaemon.waitExit(60s));
    EXPECT_EQ(mDaemon.exitCode(), 0);
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled stopped", 60s));
    // The order shows that the install runs to its end, down to payload F29999, before the daemon
    // turns to the signal.
    expectInOrder(mLog, {"[StubHandler] apply type=font uuid=F" + std::to_string(kPayloads - 1),
                         "nimbalprofiled: installed profile uuid=long", "nimbalprofiled: signal 15 — stopping",
                         "nimbalprofiled stopped"});

    // A fresh start reads the profile from the store, so the count of 30000 shows that the
    // interrupted daemon had saved it whole.
    ASSERT_TRUE(mDaemon.start()) << mLog.dump();
    BusReply info = mBus.call("GetProfileInfo", {std::string("long")});
    EXPECT_NE(info.text().find("\"payloadCount\":" + std::to_string(kPayloads)), std::string::npos) << info.describe();
}

}  // namespace
}  // namespace nimbalos::test
