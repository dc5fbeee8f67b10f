// The connectivity watcher on its own thread against a NetworkManager mock of
// the test's own, the local HTTPS server and the profile service stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "zte/ConnectivityWatcher.h"
#include "IntegrationHarness.h"
#include "NmMock.h"
#include "TestSupport.h"
#include "ZteTestServer.h"

namespace nimbalos::test {
namespace {

using namespace std::chrono_literals;
using zte::ConnectivityWatcher;
using zte::EnrollmentState;
using zte::RetryPolicy;

const char* const kState = "/var/lib/nimbalprofiled/zte_state.json";
const char* const kMachineId = "6f1ed002ab5595859014ebf0951522d9";

// Sets only these two and leaves the policy's other fields at their defaults. Spacing is a floor
// under the drawn delay, so policy(1h, 1h) keeps the next timed attempt an hour away even for a
// draw of zero.
RetryPolicy policy(std::chrono::milliseconds base, std::chrono::milliseconds spacing) {
    RetryPolicy p;
    p.base = base;
    p.spacing = spacing;
    return p;
}

// No second attempt within a test's time unless an event may bring it.
const RetryPolicy kNoTimer = policy(1h, 1h);

// Logged once per attempt, so tests count this line to count attempts; it must match the watcher's
// text exactly.
const char* const kAttempt = "[ZTE watcher] connectivity available, attempting enrollment";

std::vector<std::string> standin() {
    return {"/usr/bin/python3", sourceDir() + "/tests/integration/support/profile_service_standin.py"};
}

// Builds the server's script for one lookup path. "/pend" with two answers joined by a comma gives
// {"/pend/api/v1/lookup": {"sequence": [first, second]}}. The answers must already be JSON
// objects.
std::string lookupAnswers(const std::string& prefix, const std::string& answers) {
    return "{\"" + prefix + "/api/v1/lookup\": {\"sequence\": [" + answers + "]}}";
}

const char* const k404 = R"({"status": 404})";
const char* const k202 = R"({"status": 202})";
const char* const k500 = R"({"status": 500})";
// The body is JSON held as a string inside JSON, hence the escaped quotes. Its url names the
// p.nconfig that SetUpTestSuite() puts on the server; {base} is passed on to the server as it
// stands.
const char* const kManaged =
    R"({"body": "{\"status\": \"managed\", \"name\": \"Quabe Labs\", \"url\": \"{base}/profiles/p.nconfig\"}"})";

// Gives a test its own file tree, NetworkManager mock, log and watcher, while the HTTPS server is
// shared by the suite. A test first sets the mock's state and the scenario, then calls
// startWatcher(), since the watcher may attempt at once. After that it waits for log lines and
// only then counts requests. mRun is declared after mWatcher on purpose: a future from std::async
// waits in its destructor, so run() has ended before the watcher it uses is destroyed.
class Watcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sServer = std::make_unique<ZteTestServer>();
        ASSERT_TRUE(sServer->ok()) << "runs inside nimbal-sandbox only";
        sServer->putFile("p.nconfig", "id: com.quabe.enrollment\nuuid: 3b241101-e2bb-4255-8caf-4136c566a962\n");
    }
    static void TearDownTestSuite() { sServer.reset(); }

    void SetUp() override {
        // A fatal failure in SetUpTestSuite() leaves only that function, so the server is checked
        // again here before it is used.
        ASSERT_TRUE(sServer && sServer->ok());
        // Hides the requests of earlier tests on the shared server, so lookups() starts from zero.
        sServer->mark();
        for (const char* dir : {"/var/lib/nimbalprofiled", "/run/nimbalprofiled", "/etc/nimbalprofiled"})
            std::filesystem::create_directories(mRoot.at(dir));
        // The identity the watcher reports. NoStableIdentifierEndsRunWithoutEnrollment removes
        // this file again.
        writeText(mRoot.at("/etc/machine-id"), std::string(kMachineId) + "\n");
        ASSERT_TRUE(mNm.start());
    }

    void TearDown() override { EXPECT_TRUE(stopWatcher()) << "run() did not return after stop()"; }

    // The watcher reads its server from zte.conf when it is made.
    void startWatcher(const std::string& prefix, const RetryPolicy& retry = kNoTimer) {
        writeText(mRoot.at("/etc/nimbalprofiled/zte.conf"), "server_url=" + sServer->base() + prefix + "\n");
        mWatcher = std::make_unique<ConnectivityWatcher>(retry);
        // Installed before run() starts, so no change is missed. The lock is needed because the
        // watcher runs on another thread than the test that calls changes().
        mWatcher->setStateObserver([this](EnrollmentState state, const std::string&) {
            std::lock_guard<std::mutex> hold(mChangesLock);
            mChanges.push_back(state);
        });
        // A thread of its own, as run() returns only after stop() or when no identity can be
        // collected. The lambda holds a plain pointer; mWatcher keeps ownership.
        mRun = std::async(std::launch::async, [w = mWatcher.get()] { w->run(); });
    }
    std::vector<EnrollmentState> changes() {
        std::lock_guard<std::mutex> hold(mChangesLock);
        return mChanges;
    }

    // Safe to call twice: wait_for() does not consume the future, so TearDown() can repeat what a
    // test has done. Returns true when no watcher was made, which lets TearDown() pass after a
    // failed SetUp().
    bool stopWatcher(std::chrono::milliseconds within = 10s) {
        if (!mWatcher) return true;
        mWatcher->stop();
        return mRun.wait_for(within) == std::future_status::ready;
    }

    bool listening() { return mLog.waitFor("[ZTE watcher] listening for NetworkManager connectivity events"); }
    // Every signal sent before has been handled.
    bool settled(uint32_t marker) { return NmMock::settle(mLog, marker); }
    // Lookups are the POST requests; leaving out other methods keeps profile downloads from the
    // count.
    std::vector<ServerRequest> lookupRequests() const {
        std::vector<ServerRequest> posts;
        for (const ServerRequest& r : sServer->requests())
            if (r.method == "POST") posts.push_back(r);
        return posts;
    }
    size_t lookups() const { return lookupRequests().size(); }
    std::string state() const { return readText(mRoot.at(kState)); }

    static std::unique_ptr<ZteTestServer> sServer;
    TempRoot mRoot;
    NmMock mNm;
    SandboxLog mLog;
    std::unique_ptr<ConnectivityWatcher> mWatcher;
    std::future<void> mRun;
    std::mutex mChangesLock;
    std::vector<EnrollmentState> mChanges;
};

std::unique_ptr<ZteTestServer> Watcher::sServer;

TEST_F(Watcher, FullyConnectedAtStartEnrollsAtOnce) {
    sServer->setScenario(lookupAnswers("/start", kManaged));
    DaemonHarness service(standin());
    ASSERT_TRUE(service.start());
    startWatcher("/start");
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] enrollment complete")) << mLog.dump();
    EXPECT_TRUE(mLog.contains("[ZTE watcher] already connected (NM state=70)", LOG_INFO));
    EXPECT_EQ(state().rfind("{\"state\":\"enrolled\"", 0), 0u) << state();
    EXPECT_NE(state().find("\"profileUuid\":\"standin-uuid\""), std::string::npos) << state();
    EXPECT_EQ(lookups(), 1u);
}

TEST_F(Watcher, OnlyFullStateOrFullConnectivityIsAnEvent) {
    // Below full, so the start-up query starts no attempt and whatever follows must come from a
    // signal.
    ASSERT_TRUE(NmMock::setState(50));
    sServer->setScenario(lookupAnswers("/events", k404));
    startWatcher("/events");
    ASSERT_TRUE(listening()) << mLog.dump();
    ASSERT_TRUE(NmMock::setConnectivity(3));
    // Writes the State property directly instead of through setState(). A changed property value
    // of 70 must not count as an event; only the StateChanged signal or full connectivity does.
    ASSERT_TRUE(shell("dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager "
                      "/org/freedesktop/NetworkManager org.freedesktop.DBus.Properties.Set "
                      "string:org.freedesktop.NetworkManager string:State variant:uint32:70 >/dev/null") == 0);
    // Proves the absence checked below: without it the checks could pass merely because the
    // signals had not been handled yet. The marker 60 is not full, so it starts no attempt itself.
    ASSERT_TRUE(settled(60)) << mLog.dump();
    EXPECT_FALSE(mLog.contains(kAttempt)) << mLog.dump();
    EXPECT_FALSE(mLog.contains("already connected"));
    EXPECT_EQ(lookups(), 0u);

    ASSERT_TRUE(NmMock::setConnectivity(4));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] device is not managed by any MDM")) << mLog.dump();
    EXPECT_EQ(lookups(), 1u);
}

TEST_F(Watcher, StateChangedToFullAttempts) {
    // Starting below 70 leaves the signal as the only possible cause of the attempt.
    ASSERT_TRUE(NmMock::setState(50));
    sServer->setScenario(lookupAnswers("/sc", k404));
    startWatcher("/sc");
    ASSERT_TRUE(listening()) << mLog.dump();
    ASSERT_TRUE(NmMock::setState(70));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] device is not managed by any MDM")) << mLog.dump();
    EXPECT_TRUE(mLog.contains("[ZTE watcher] NM state changed: 70", LOG_DEBUG));
}

TEST_F(Watcher, NotManagedIsRecordedAndLaterEventsAreIgnored) {
    sServer->setScenario(lookupAnswers("/nm", k404));
    startWatcher("/nm");
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] device is not managed by any MDM")) << mLog.dump();
    ASSERT_TRUE(NmMock::setState(70));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] confirmed not managed, ignoring")) << mLog.dump();
    // The line above is logged only once the state is on disk.
    EXPECT_EQ(state().rfind("{\"state\":\"not_managed\"", 0), 0u) << state();
    ASSERT_TRUE(NmMock::setConnectivity(4));
    ASSERT_TRUE(settled(60));
    // One line for the state signal and one for the connectivity signal. The settling signals of
    // 60 add none.
    EXPECT_EQ(mLog.count("[ZTE watcher] confirmed not managed, ignoring"), 2u) << mLog.dump();
    EXPECT_EQ(lookups(), 1u);
}

// A server that answered has set the time of the next attempt; however many
// connectivity events follow, the device keeps it.
TEST_F(Watcher, EventsDoNotBringForwardARetryAfterTheServerAnswered) {
    // The second answer would enroll the device, so an attempt brought forward by an event would
    // show up in the state and the counts.
    sServer->setScenario(lookupAnswers("/pend", std::string(k202) + ", " + kManaged));
    startWatcher("/pend");
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] enrollment pending — will retry on next connectivity event"))
        << mLog.dump();
    EXPECT_EQ(state().rfind("{\"state\":\"pending\"", 0), 0u) << state();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(NmMock::setState(70));
    ASSERT_TRUE(settled(60)) << mLog.dump();
    // One plan after the 202 answer and one for each of the three events, which plan again but
    // arrive at the same time.
    EXPECT_EQ(mLog.count("[ZTE watcher] next enrollment attempt in "), 4u) << mLog.dump();
    EXPECT_EQ(mLog.count("(connectivity event; the server's answer set the time)"), 3u) << mLog.dump();
    EXPECT_EQ(mLog.count(kAttempt), 1u) << mLog.dump();
    EXPECT_EQ(lookups(), 1u);
}

// The watcher's lines with the drawn delay masked.
std::vector<std::string> watcherLines(const SandboxLog& log) {
    // The pattern needs a decimal, so "in 0.7 s" becomes "in N s" while "back-off window 2 s"
    // stays and can be compared. State-change lines are left out because they follow the mock's
    // signals, not the attempts.
    static const std::regex delay("in [0-9]+\\.[0-9] s");
    std::vector<std::string> watcher;
    for (const std::string& l : log.messages())
        if (l.find("[ZTE watcher] ") != std::string::npos && l.find("NM state changed") == std::string::npos)
            watcher.push_back(std::regex_replace(l, delay, "in N s"));
    return watcher;
}

// A device that stays on one network still enrols once the server is ready.
TEST_F(Watcher, WhileConnectedPendingAndFailedAreRetriedWithGrowingBackOff) {
    sServer->setScenario(lookupAnswers("/timer", std::string(k202) + ", " + k500 + ", " + kManaged));
    DaemonHarness service(standin());
    ASSERT_TRUE(service.start());
    // With a base of 1 s the windows are 1 s and then 2 s, so both waits together take at most 3
    // s, well within the 20 s allowed. The short spacing hardly lengthens them.
    startWatcher("/timer", policy(1000ms, 100ms));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] enrollment complete", 20s)) << mLog.dump();
    // The whole sequence is compared, not single lines, so an extra attempt or a missing plan
    // fails as well. The pending answer counts as a failure too: the next window is already 2 s.
    const std::vector<std::string> want = {
        "[ZTE watcher] listening for NetworkManager connectivity events",
        "[ZTE watcher] already connected (NM state=70)",
        kAttempt,
        "[ZTE watcher] enrollment pending — will retry on next connectivity event",
        "[ZTE watcher] next enrollment attempt in N s (back-off window 1 s)",
        kAttempt,
        "[ZTE watcher] enrollment failed — will retry on next connectivity event",
        "[ZTE watcher] next enrollment attempt in N s (back-off window 2 s)",
        kAttempt,
        "[ZTE watcher] enrollment complete",
    };
    EXPECT_EQ(watcherLines(mLog), want) << mLog.dump();
    // One request per scripted answer. Of the three outcomes, the observer below is expected to
    // report the pending and the enrolled one, not the failed one.
    EXPECT_EQ(lookups(), 3u);
    // The hook for a state-change signal sees each recorded change once.
    EXPECT_EQ(changes(), (std::vector<EnrollmentState>{EnrollmentState::PENDING, EnrollmentState::ENROLLED}));
}

// However the fleet's devices were told, they come back no earlier than asked.
TEST_F(Watcher, ServiceUnavailableWithRetryAfterIsWaitedOut) {
    sServer->setScenario(lookupAnswers("/busy", std::string(R"({"status": 503, "headers": {"Retry-After": "3"}})") +
                                                    ", " + kManaged));
    DaemonHarness service(standin());
    ASSERT_TRUE(service.start());
    // A base of 1 h makes ordinary back-off almost certain to miss the 20 s limit, so finishing in
    // time shows that the hint was used: 3 s plus up to half again, 4.5 s at most.
    startWatcher("/busy", policy(1h, 1s));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] enrollment complete", 20s)) << mLog.dump();
    EXPECT_TRUE(mLog.contains("[ZTE] lookup HTTP 503", LOG_WARNING)) << mLog.dump();
    EXPECT_TRUE(mLog.contains("[ZTE] server asks to retry after 3 s", LOG_INFO)) << mLog.dump();
    EXPECT_TRUE(mLog.contains("(server asked for 3 s)", LOG_INFO)) << mLog.dump();
    const std::vector<ServerRequest> posts = lookupRequests();
    ASSERT_EQ(posts.size(), 2u);
    // The spacing is only 1 s, so a gap of 3 s has to come from the server's request. It is
    // measured on the server, between arrivals.
    EXPECT_GE(posts[1].arrived - posts[0].arrived, 3.0);
}

// A flapping connection: the attempt that reached no server is followed by
// one more at the end of the spacing window, not by one per event.
TEST_F(Watcher, TenConnectivityEventsWithinASecondCauseOneAttempt) {
    // The server drops the connection, so the attempt ends without an answer; only then may an
    // event bring the next one forward.
    sServer->setScenario(lookupAnswers("/flap", R"({"drop": true})"));
    // The first plan may lie up to an hour ahead; the events pull it to 10 s after the first
    // attempt.
    startWatcher("/flap", policy(1h, 10s));
    ASSERT_TRUE(mLog.waitFor("[ZTE] HTTP POST failed: ")) << mLog.dump();
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] next enrollment attempt in ")) << mLog.dump();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(NmMock::setState(70));
    // The folded attempt: its failure, then the plan after it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Twelve plans in all: one after the first attempt, one for each of the ten events and one
    // after the folded attempt. Waiting for the last makes sure the second attempt has ended
    // before anything is counted.
    while (mLog.count("[ZTE watcher] next enrollment attempt in ") < 2 + 10 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(settled(60)) << mLog.dump();
    EXPECT_EQ(mLog.count("(connectivity event; attempts at most every 10 s)"), 10u) << mLog.dump();
    EXPECT_EQ(mLog.count(kAttempt), 2u) << mLog.dump();
    const std::vector<ServerRequest> posts = lookupRequests();
    ASSERT_EQ(posts.size(), 2u);
    // The gap is taken between arrivals, not between the attempts' own start times, so the set-up
    // allowance is taken off the 10 s.
    EXPECT_GE(posts[1].arrived - posts[0].arrived, 10.0 - kFirstRequestSetUp);
}

// Only NetworkManager's current owner, on its object and interface, counts.
TEST_F(Watcher, SignalsNotFromNetworkManagerAreIgnored) {
    ASSERT_TRUE(NmMock::setState(50));
    sServer->setScenario(lookupAnswers("/forged", k404));
    startWatcher("/forged");
    ASSERT_TRUE(listening()) << mLog.dump();
    // A full state on the right path and interface but from another sender. Waiting for the
    // refusal shows that the signal arrived and was turned down, not lost.
    ASSERT_TRUE(NmMock::signal("forge", kNmPath, kNmName, "state", 70));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] ignoring StateChanged from :")) << mLog.dump();
    ASSERT_TRUE(NmMock::signal("forge", kNmPath, kNmName, "connectivity", 4));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] ignoring PropertiesChanged from :")) << mLog.dump();
    // From the real owner, but not from NetworkManager's object.
    ASSERT_TRUE(NmMock::signal("mock", "/org/freedesktop/NetworkManager/Settings", kNmName, "state", 70));
    ASSERT_TRUE(settled(60)) << mLog.dump();
    // The forged signal and the one from the wrong object. The colon starts a unique bus name, so
    // the line names the actual sender.
    EXPECT_EQ(mLog.count("[ZTE watcher] ignoring StateChanged from :"), 2u) << mLog.dump();
    EXPECT_FALSE(mLog.contains(kAttempt)) << mLog.dump();
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(Watcher, FollowsNetworkManagerAcrossARestart) {
    ASSERT_TRUE(NmMock::setState(50));
    sServer->setScenario(lookupAnswers("/restart", k404));
    startWatcher("/restart");
    ASSERT_TRUE(listening()) << mLog.dump();
    ASSERT_TRUE(mNm.stop());
    // An empty owner means the name is free. The watcher must have seen this before the second
    // mock takes it.
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] NetworkManager owner now \"\"")) << mLog.dump();
    NmMock again;
    ASSERT_TRUE(again.start());
    // The new mock has a different unique bus name, so its signal counts only if the watcher
    // follows the change of owner.
    ASSERT_TRUE(NmMock::setState(70));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] device is not managed by any MDM")) << mLog.dump();
}

TEST_F(Watcher, StopDuringASlowAttemptEndsRunPromptly) {
    // The answer would take 60 s against the 10 s allowed for stopping, so run() can return in
    // time only by giving up the request under way.
    sServer->setScenario(lookupAnswers("/slow", R"({"delay": 60, "status": 202})"));
    startWatcher("/slow");
    // Makes sure the attempt has begun; stopping earlier would test only an idle watcher.
    ASSERT_TRUE(mLog.waitFor("[ZTE] querying ")) << mLog.dump();
    EXPECT_TRUE(stopWatcher(10s)) << mLog.dump();
}

// An enrolled machine never collects its identity (nor sets up what that
// needs) unless the administrator makes it eligible again.
TEST_F(Watcher, AFinalStateCollectsTheIdentityOnlyWhenAnAttemptBecomesPossible) {
    // Written before the watcher starts, so its start-up event already meets a final state.
    writeText(mRoot.at(kState), "{\"state\":\"enrolled\",\"timestamp\":1,\"profileUuid\":\"u\"}\n");
    sServer->setScenario(lookupAnswers("/lazy", k404));
    startWatcher("/lazy");
    ASSERT_TRUE(listening()) << mLog.dump();
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] already enrolled, ignoring connectivity event")) << mLog.dump();
    ASSERT_TRUE(settled(60));
    EXPECT_FALSE(mLog.contains("[DeviceIdentity] ")) << mLog.dump();
    // Removing the file makes the device eligible again. The running watcher is not told; it has
    // to find out when the next event arrives.
    std::filesystem::remove(mRoot.at(kState));
    ASSERT_TRUE(NmMock::setState(70));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] device is not managed by any MDM")) << mLog.dump();
    EXPECT_TRUE(mLog.contains("[DeviceIdentity] primary=" + std::string(kMachineId), LOG_INFO)) << mLog.dump();
    EXPECT_EQ(lookups(), 1u);
}

TEST_F(Watcher, NoStableIdentifierEndsRunWithoutEnrollment) {
    std::filesystem::remove(mRoot.at("/etc/machine-id"));
    startWatcher("/none");
    // Nobody has called stop() yet, so run() must end by itself.
    ASSERT_EQ(mRun.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] cannot collect device identity — ZTE disabled")) << mLog.dump();
    EXPECT_TRUE(mLog.contains("[DeviceIdentity] no stable identifier found — cannot enroll", LOG_ERR));
    EXPECT_FALSE(mLog.contains("[ZTE watcher] listening"));
}

// A recorded state and what an event makes of it. A null stateLine means that no state file is
// written, and lookups is the number of requests expected.
struct RecordedCase {
    const char* name;
    const char* stateLine;
    const char* line;
    int priority;
    size_t lookups;
};

void PrintTo(const RecordedCase& c, std::ostream* os) { *os << c.name; }

// No file, pending and failed lead to an attempt; not managed, enrolled and disabled end in a log
// line without any request.
const RecordedCase kRecorded[] = {
    {"no file", nullptr, kAttempt, LOG_INFO, 1},
    {"pending", R"({"state":"pending","timestamp":1})", kAttempt, LOG_INFO, 1},
    {"failed", R"({"state":"failed","timestamp":1})", kAttempt, LOG_INFO, 1},
    {"not managed", R"({"state":"not_managed","timestamp":1})", "[ZTE watcher] confirmed not managed, ignoring",
     LOG_DEBUG, 0},
    {"enrolled", R"({"state":"enrolled","timestamp":1,"profileUuid":"u"})",
     "[ZTE watcher] already enrolled, ignoring connectivity event", LOG_DEBUG, 0},
    {"disabled", R"({"state":"disabled"})", "[ZTE watcher] ZTE disabled, skipping", LOG_INFO, 0},
};

// Takes its parameter through WithParamInterface because Watcher already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class RecordedState : public Watcher, public ::testing::WithParamInterface<RecordedCase> {};

TEST_P(RecordedState, DecidesWhetherAnEventAttempts) {
    const RecordedCase& c = GetParam();
    if (c.stateLine) writeText(mRoot.at(kState), std::string(c.stateLine) + "\n");
    // For rows that attempt, 202 leaves the device pending and kNoTimer holds the next attempt
    // back, so the count stays at one.
    sServer->setScenario(lookupAnswers("/rec", k202));
    startWatcher("/rec");
    ASSERT_TRUE(listening()) << mLog.dump();
    // The start-up query must see the full state before the next signal changes it.
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] already connected (NM state=70)")) << mLog.dump();
    ASSERT_TRUE(settled(60)) << mLog.dump();
    // Compares the whole message, where contains() and waitFor() are given fragments, and returns
    // the line so that its priority can be checked too.
    auto line = mLog.waitForLine([&](const SyslogLine& l) { return l.message == c.line; });
    ASSERT_TRUE(line) << mLog.dump();
    EXPECT_EQ(line->priority, c.priority);
    EXPECT_EQ(lookups(), c.lookups);
}

INSTANTIATE_TEST_SUITE_P(, RecordedState, ::testing::ValuesIn(kRecorded), [](const auto& info) {
    std::string name;
    for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

}  // namespace
}  // namespace nimbalos::test
