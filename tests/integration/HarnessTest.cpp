// The harness against a stand-in service that owns the profile service's name,
// so the harness is known to work before the daemon's own tests rely on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include "IntegrationHarness.h"
#include "TestSupport.h"

namespace nimbalos::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> standin() {
    return {"/usr/bin/python3", sourceDir() + "/tests/integration/support/profile_service_standin.py"};
}

class StandinService : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp before anything is started, and the test body is then
        // not run.
        ASSERT_FALSE(sandboxDir().empty()) << "runs inside nimbal-sandbox only";
        ASSERT_TRUE(mDaemon.start()) << mLog.dump();
    }

    SandboxLog mLog;
    DaemonHarness mDaemon{standin()};
};

TEST_F(StandinService, IsReadyOwnsTheNameAndLogs) {
    EXPECT_GT(mDaemon.pid(), 0);
    EXPECT_TRUE(mDaemon.notified("STATUS=Serving as a stand-in"));
    EXPECT_TRUE(BusClient().nameHasOwner(kServiceName));
    // Compares the whole message, where waitFor elsewhere is given only a part of it. The
    // assertion after it must stay fatal, as the lines below dereference the result.
    auto line = mLog.waitForLine([](const SyslogLine& l) {
        return l.message == "standin: registered as quabe.nimbalos.ProfileService";
    });
    ASSERT_TRUE(line) << mLog.dump();
    EXPECT_EQ(line->ident, "standin");
    EXPECT_EQ(line->pid, mDaemon.pid());
    EXPECT_EQ(line->priority, LOG_INFO);
    // LOG_DAEMON is defined already shifted, as 3 << 3 = 24, while the parsed line holds the bare
    // facility number, 3.
    EXPECT_EQ(line->facility, LOG_DAEMON >> 3);
}

struct CallCase {
    const char* name;
    const char* user;  // nullptr: root
    const char* interface;
    const char* member;
    std::vector<BusValue> args;
    const char* wantError;  // "" for a method return
    const char* wantText;   // first string of the reply or the error text ("" = any)
};

// The rows pair root with an unprivileged user: nobody may list and ask for info, but gets
// AccessDenied for installing and for a call that names no interface. Rows with an empty wantText
// pin only the error name or the success, so the wording of the bus daemon's own errors is free to
// vary.
const CallCase kCallCases[] = {
    {"root lists", nullptr, kInterface, "ListProfiles", {}, "", ""},
    {"root installs bytes", nullptr, kInterface, "InstallProfile", {Bytes{1, 2, 3}}, "", "standin-uuid"},
    {"service error comes back by name",
     nullptr,
     kInterface,
     "GetProfileInfo",
     {std::string("nope")},
     "quabe.nimbalos.Error.NotFound",
     "no such profile"},
    {"lower case member is unknown",
     nullptr,
     kInterface,
     "listProfiles",
     {},
     "org.freedesktop.DBus.Error.UnknownMethod",
     ""},
    {"nobody may list", "nobody", kInterface, "ListProfiles", {}, "", ""},
    {"nobody may ask for info",
     "nobody",
     kInterface,
     "GetProfileInfo",
     {std::string("standin-uuid")},
     "",
     "{\"uuid\":\"standin-uuid\"}"},
    {"nobody may not install",
     "nobody",
     kInterface,
     "InstallProfile",
     {Bytes{1}},
     "org.freedesktop.DBus.Error.AccessDenied",
     ""},
    {"nobody may not call without interface",
     "nobody",
     "",
     "ListProfiles",
     {},
     "org.freedesktop.DBus.Error.AccessDenied",
     ""},
    {"unknown user gets no call out",
     "no-such-user-here",
     kInterface,
     "ListProfiles",
     {},
     "nimbal.test.Error.NoReply",
     "no such user"},
};

class Calls : public StandinService, public ::testing::WithParamInterface<CallCase> {};

TEST_P(Calls, AnswerAsTheBusAndTheServiceSay) {
    const CallCase& c = GetParam();
    BusClient client = c.user ? BusClient::asUser(c.user) : BusClient();
    BusReply r = client.callMethod(kServiceName, kObjectPath, c.interface, c.member, c.args);
    // An empty wantError selects the success branch. Both branches assert the outcome first, so a
    // wrong one stops with the full reply printed instead of a misleading text mismatch.
    if (*c.wantError == '\0') {
        ASSERT_TRUE(r.ok) << r.describe();
        if (*c.wantText) {
            EXPECT_EQ(r.text(), c.wantText);
        }
    } else {
        ASSERT_FALSE(r.ok) << r.describe();
        EXPECT_EQ(r.errorName, c.wantError) << r.describe();
        if (*c.wantText) {
            EXPECT_EQ(r.errorText, c.wantText);
        }
    }
}

// GoogleTest allows only letters, digits and underscores in these names, so "root lists" becomes
// "root_lists". Names must still differ after that replacement, because duplicates are rejected.
// The cast keeps isalnum defined for negative char values.
INSTANTIATE_TEST_SUITE_P(, Calls, ::testing::ValuesIn(kCallCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// Checks the D-Bus signature before the value, "as" for an array of strings and "b" for a boolean,
// so a reply of another type cannot pass by converting to the expected value.
TEST_F(StandinService, RepliesCarryTypedValues) {
    BusReply list = BusClient().call("ListProfiles");
    ASSERT_TRUE(list.ok) << list.describe();
    EXPECT_EQ(list.signature, "as");
    EXPECT_EQ(list.strings(), Strings{"standin-uuid"});
    BusReply managed = BusClient::asUser("nobody").call("IsDeviceManaged");
    ASSERT_TRUE(managed.ok) << managed.describe();
    EXPECT_EQ(managed.signature, "b");
    EXPECT_FALSE(managed.boolean());
    EXPECT_TRUE(mLog.waitFor("standin: registered as"));
}

// Exit code 0 together with STOPPING=1 and the log line shows that the process ended through its
// own shutdown path. The name is waited for, since the bus gives it up on its own time.
TEST_F(StandinService, StopsOnSigtermAndReleasesTheName) {
    EXPECT_TRUE(mDaemon.stop());
    EXPECT_FALSE(mDaemon.running());
    EXPECT_EQ(mDaemon.exitCode(), 0);
    EXPECT_TRUE(mDaemon.notified("STOPPING=1"));
    EXPECT_TRUE(mLog.waitFor("standin: stopped")) << mLog.dump();
    EXPECT_TRUE(BusClient().waitForName(kServiceName, false));
}

TEST_F(StandinService, RestartRunsANewProcessThatGetsReady) {
    pid_t first = mDaemon.pid();
    // Must come before the restart: the count below then covers the new process alone, without the
    // start line from SetUp.
    mLog.mark();
    ASSERT_TRUE(mDaemon.restart());
    EXPECT_NE(mDaemon.pid(), first);
    EXPECT_FALSE(mDaemon.notified("STOPPING=1")) << "notifications of the old process leaked in";
    EXPECT_EQ(mLog.count("standin: starting"), 1u) << mLog.dump();
    EXPECT_TRUE(BusClient().call("ListProfiles").ok);
}

TEST_F(StandinService, SecondInstanceCannotOwnTheNameAndNeverGetsReady) {
    DaemonHarness second(standin());
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.running());
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_FALSE(second.notified("READY=1"));
}

// The process ends without ever notifying; start fails, and the code 3 can still be read
// afterwards.
TEST(DaemonHarness, ReportsAnExitBeforeReady) {
    DaemonHarness h({"/bin/sh", "-c", "exit 3"});
    EXPECT_FALSE(h.start());
    EXPECT_EQ(h.exitCode(), 3);
}

// The shell does the checking and exits 0 only if both conditions hold. The space in "a b" shows
// that the value arrives unsplit. Uses spawn, not start, because this command never reports ready.
TEST(DaemonHarness, PassesItsEnvironment) {
    DaemonHarness h({"/bin/sh", "-c", "[ \"$NIMBAL_PROBE\" = \"a b\" ] && [ -n \"$NOTIFY_SOCKET\" ]"});
    h.setEnv("NIMBAL_PROBE", "a b");
    ASSERT_TRUE(h.spawn());
    ASSERT_TRUE(h.waitExit());
    EXPECT_EQ(h.exitCode(), 0);
}

TEST(DaemonHarness, KillsAProcessThatIgnoresSigterm) {
    // Ready only once SIGTERM is ignored, so the stop below cannot race the handler.
    DaemonHarness h({"/usr/bin/python3", "-c",
                     "import os, signal, socket\n"
                     "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                     "socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b'READY=1', os.environ['NOTIFY_SOCKET'])\n"
                     "signal.pause()\n"});
    ASSERT_TRUE(h.start());
    // The process ignores SIGTERM, so the 200 ms run out and SIGKILL, which cannot be ignored,
    // ends it. False therefore means the process did not stop by itself, though it is gone either
    // way.
    EXPECT_FALSE(h.stop(200ms));
    EXPECT_FALSE(h.running());
    EXPECT_EQ(h.termSignal(), SIGKILL);
}

// A start that times out does not kill the process, so the caller still has to stop it. Sleep has
// no handler for SIGTERM, so that signal ends it and stop returns true, with the signal rather
// than an exit code as the result.
TEST(DaemonHarness, GivesUpWaitingForReadyAtTheDeadline) {
    DaemonHarness h({"/bin/sleep", "60"});
    EXPECT_FALSE(h.start(100ms));
    EXPECT_TRUE(h.running());
    EXPECT_TRUE(h.stop());
    EXPECT_EQ(h.termSignal(), SIGTERM);
}

TEST(SandboxLog, SeesOnlyLinesAfterTheMark) {
    SandboxLog log;
    openlog("harness-test", LOG_PID, LOG_USER);
    syslog(LOG_WARNING, "before the mark");
    // Waiting before the mark matters: syslog delivery is asynchronous, and a line that arrived
    // late would land behind the mark and break the check below.
    ASSERT_TRUE(log.waitFor("before the mark"));
    log.mark();
    syslog(LOG_ERR, "after the mark");
    ASSERT_TRUE(log.waitFor("after the mark"));
    closelog();
    EXPECT_FALSE(log.contains("before the mark"));
    EXPECT_TRUE(log.contains("after the mark", LOG_ERR));
    EXPECT_FALSE(log.contains("after the mark", LOG_INFO));
    // LOG_PID adds the process id to the tag, yet the lookup is by the bare ident.
    EXPECT_EQ(log.messages("harness-test"), std::vector<std::string>{"after the mark"});
}

struct ParseCase {
    const char* raw;
    int priority;
    const char* ident;
    pid_t pid;
    const char* message;
};

// The number in angle brackets is facility * 8 + priority: 30 = 3 * 8 + 6 gives LOG_INFO, and 11 =
// 1 * 8 + 3 gives LOG_ERR. A tag without brackets yields pid 0. Text without a header is kept
// whole as the message, with priority -1 and an empty ident.
const ParseCase kParseCases[] = {
    {"<30>Dec 20 22:59:39 nimbalprofiled[42]: nimbalprofiled: starting", LOG_INFO, "nimbalprofiled", 42,
     "nimbalprofiled: starting"},
    {"<11>Jan  5 01:02:03 tool: no pid here", LOG_ERR, "tool", 0, "no pid here"},
    {"not a syslog line", -1, "", 0, "not a syslog line"},
};

class SyslogParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SyslogParsing, SplitsHeaderAndMessage) {
    SyslogLine l = parseSyslogLine(GetParam().raw);
    EXPECT_EQ(l.priority, GetParam().priority);
    EXPECT_EQ(l.ident, GetParam().ident);
    EXPECT_EQ(l.pid, GetParam().pid);
    EXPECT_EQ(l.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(, SyslogParsing, ::testing::ValuesIn(kParseCases));

}  // namespace
}  // namespace nimbalos::test
