// Zero-touch enrollment end to end: the built daemon in the sandbox with the
// sandbox's NetworkManager mock, the local HTTPS enrollment server and its
// profiles going through the daemon's own InstallProfile.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "IntegrationHarness.h"
#include "NmMock.h"
#include "ServiceTestFixtures.h"
#include "TestSupport.h"
#include "ZteTestServer.h"

namespace nimbalos::test {
namespace {

using namespace std::chrono_literals;

const char* const kUuid = "a3c5e7f9-1b2d-4f60-8a9b-0c1d2e3f4a5b";
const char* const kMdmUrl = "https://mdm.quabe.example/checkin";
const char* const kZteState = "/var/lib/nimbalprofiled/zte_state.json";
const char* const kAttempt = "[ZTE watcher] connectivity available, attempting enrollment";
const char* const kComplete = "[ZTE watcher] enrollment complete";

std::string enrollmentYaml() {
    return profileYaml(kUuid,
                       {{"mdm", "b4d6f8a0-2c3e-4a71-9bac-1d2e3f4a5b6c",
                         std::string("    server-url: ") + kMdmUrl + "\n"}},
                       "", "Quabe Labs enrollment");
}

std::string answers(const std::string& prefix, const std::string& list) {
    return "{\"" + prefix + "/api/v1/lookup\": {\"sequence\": [" + list + "]}}";
}

std::string managed(const std::string& file) {
    return std::string(R"({"body": "{\"status\": \"managed\", \"name\": \"Quabe Labs\", \"url\": \"{base}/profiles/)") +
           file + R"(\", \"uuid\": \")" + kUuid + R"(\"}"})";
}

const char* const k404 = R"({"status": 404})";
const char* const k202 = R"({"status": 202})";

class Enrollment : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sServer = std::make_unique<ZteTestServer>();
        ASSERT_TRUE(sServer->ok()) << "runs inside nimbal-sandbox only";
        const Bytes signedDoc = Signers::instance().trusted(enrollmentYaml());
        sServer->putFile("enrollment.der", std::string(signedDoc.begin(), signedDoc.end()));
        sServer->putFile("unsigned.yml", enrollmentYaml());
    }
    static void TearDownTestSuite() { sServer.reset(); }

    void SetUp() override {
        ASSERT_TRUE(sServer && sServer->ok());
        ASSERT_FALSE(sandboxDir().empty());
        // Wiped between tests: the sandbox's overlays only.
        std::filesystem::remove_all(kStatePath);
        std::filesystem::create_directories("/etc/nimbalprofiled");
        Signers::instance().installCa();
        sServer->mark();
    }

    // The daemon reads its server from zte.conf when it starts.
    void startDaemon(const std::string& prefix, uint32_t nmState = 70) {
        writeText("/etc/nimbalprofiled/zte.conf", "server_url=" + sServer->base() + prefix + "\n");
        ASSERT_TRUE(NmMock::setState(nmState));
        mLog.mark();
        ASSERT_TRUE(mDaemon.start()) << mLog.dump();
        ASSERT_TRUE(mLog.waitFor("[ZTE watcher] listening for NetworkManager connectivity events")) << mLog.dump();
    }

    size_t lookups() const {
        size_t n = 0;
        for (const ServerRequest& r : sServer->requests()) n += r.method == "POST";
        return n;
    }
    std::string zteState() const { return readText(kZteState); }
    // libcurl is in the daemon's address space.
    bool mapsLibcurl() {
        return readText("/proc/" + std::to_string(mDaemon.pid()) + "/maps").find("/libcurl") != std::string::npos;
    }
    bool settled(uint32_t marker) { return NmMock::settle(mLog, marker); }

    static std::unique_ptr<ZteTestServer> sServer;
    SandboxLog mLog;
    DaemonHarness mDaemon;
    BusClient mBus;
};

std::unique_ptr<ZteTestServer> Enrollment::sServer;

// Also shows the installation is answered at once: a call that waited for
// its 30 s time-out would fail the enrollment, and the wait here is shorter.
TEST_F(Enrollment, FullyConnectedAtStartEnrollsThroughTheDaemonsOwnInstall) {
    sServer->setScenario(answers("/start", managed("enrollment.der")));
    startDaemon("/start");
    ASSERT_TRUE(mLog.waitFor(kComplete)) << mLog.dump();
    EXPECT_TRUE(mLog.contains("[ZTE watcher] already connected (NM state=70)"));
    EXPECT_TRUE(mLog.contains(std::string("[ZTE] profile installed uuid=") + kUuid)) << mLog.dump();
    EXPECT_FALSE(mLog.contains("InstallProfile D-Bus error")) << mLog.dump();

    const BusReply list = mBus.call("ListProfiles");
    ASSERT_TRUE(list.ok) << list.describe();
    EXPECT_EQ(list.strings(), Strings{kUuid});
    EXPECT_TRUE(mBus.call("IsDeviceManaged").boolean());
    EXPECT_EQ(mBus.call("GetMdmServerUrl").text(), kMdmUrl);
    EXPECT_EQ(zteState().rfind("{\"state\":\"enrolled\"", 0), 0u) << zteState();
    EXPECT_NE(zteState().find(std::string("\"profileUuid\":\"") + kUuid + "\""), std::string::npos) << zteState();

    // Enrolled: later events change nothing, also after a restart, and
    // libcurl is gone from the daemon and never comes back.
    ASSERT_TRUE(settled(70));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] already enrolled, ignoring connectivity event")) << mLog.dump();
    EXPECT_FALSE(mapsLibcurl());
    // From here on only the restarted daemon's lines count: its watcher
    // listens once it has logged the state it found.
    mLog.mark();
    ASSERT_TRUE(mDaemon.restart()) << mLog.dump();
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] already connected (NM state=70)")) << mLog.dump();
    ASSERT_TRUE(settled(70));
    EXPECT_FALSE(mapsLibcurl());
    EXPECT_EQ(lookups(), 1u);
}

// Any user follows enrollment on the bus: the profile's installation, then
// the state the state file records, in its own words.
TEST_F(Enrollment, AnyUserSeesTheEnrollmentInSignals) {
    const SignalListener listener("nobody");
    ASSERT_TRUE(listener.ready());
    sServer->setScenario(answers("/signals", managed("enrollment.der")));
    startDaemon("/signals");
    ASSERT_TRUE(listener.waitFor("EnrollmentStateChanged enrolled")) << testing::PrintToString(listener.lines());
    const std::vector<std::string> lines = listener.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), std::string("ProfileInstalled ") + kUuid);
    EXPECT_EQ(lines.back(), "EnrollmentStateChanged enrolled");
    EXPECT_EQ(zteState().rfind("{\"state\":\"enrolled\"", 0), 0u) << zteState();
}

TEST_F(Enrollment, RefusedInstallationIsRecordedAsFailed) {
    sServer->setScenario(answers("/unsigned", managed("unsigned.yml")));
    startDaemon("/unsigned");
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] enrollment failed — will retry on next connectivity event")) << mLog.dump();
    EXPECT_TRUE(mLog.contains("[ZTE] InstallProfile D-Bus error: quabe.nimbalos.Error.SigningRequired: "))
        << mLog.dump();
    EXPECT_EQ(zteState().rfind("{\"state\":\"failed\"", 0), 0u) << zteState();
    EXPECT_TRUE(mBus.call("ListProfiles").strings().empty());
}

TEST_F(Enrollment, NotManagedIsRecordedAndLaterEventsAreIgnored) {
    sServer->setScenario(answers("/nm", k404));
    startDaemon("/nm");
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] device is not managed by any MDM")) << mLog.dump();
    ASSERT_TRUE(NmMock::setConnectivity(4));
    ASSERT_TRUE(settled(70));
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] confirmed not managed, ignoring")) << mLog.dump();
    // The line above is logged only once the state is on disk.
    EXPECT_EQ(zteState().rfind("{\"state\":\"not_managed\"", 0), 0u) << zteState();
    EXPECT_EQ(lookups(), 1u);
}

// The daemon's own back-off: a draw from the first minute, at least the 30 s
// spacing, so this test takes up to a minute. While the enrollment waits,
// libcurl stays loaded; connectivity events do not bring the retry forward.
TEST_F(Enrollment, PendingIsRetriedByTheTimerWhileConnected) {
    sServer->setScenario(answers("/timer", std::string(k202) + ", " + managed("enrollment.der")));
    startDaemon("/timer");
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] enrollment pending — will retry on next connectivity event"))
        << mLog.dump();
    ASSERT_TRUE(mLog.waitFor("[ZTE watcher] next enrollment attempt in ")) << mLog.dump();
    EXPECT_TRUE(mLog.contains("(back-off window 60 s)", LOG_INFO)) << mLog.dump();
    EXPECT_TRUE(mapsLibcurl());
    ASSERT_TRUE(settled(70));
    ASSERT_TRUE(mLog.waitFor(kComplete, 90s)) << mLog.dump();
    const std::vector<ServerRequest> requests = sServer->requests();
    ASSERT_EQ(lookups(), 2u);
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 30.0 - kFirstRequestSetUp);
    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{kUuid});
    EXPECT_FALSE(mapsLibcurl());
}

TEST_F(Enrollment, ForgedSignalsFromAnotherConnectionDoNothing) {
    sServer->setScenario(answers("/forged", k404));
    startDaemon("/forged", 50);
    ASSERT_TRUE(NmMock::signal("forge", kNmPath, kNmName, "state", 70));
    ASSERT_TRUE(NmMock::signal("forge", kNmPath, kNmName, "connectivity", 4));
    ASSERT_TRUE(settled(60)) << mLog.dump();
    EXPECT_EQ(daemonLines(mLog, "[ZTE watcher] ignoring StateChanged from :").size(), 1u) << mLog.dump();
    EXPECT_EQ(daemonLines(mLog, "[ZTE watcher] ignoring PropertiesChanged from :").size(), 1u) << mLog.dump();
    EXPECT_TRUE(daemonLines(mLog, kAttempt).empty()) << mLog.dump();
    EXPECT_EQ(lookups(), 0u);
}

// An attempt can take minutes; the service answers meanwhile, and a stop
// request ends the attempt instead of waiting for it.
TEST_F(Enrollment, ServiceAnswersDuringASlowEnrollmentAndSigtermStopsCleanly) {
    sServer->setScenario(answers("/slow", R"({"delay": 100, "status": 202})"));
    startDaemon("/slow");
    ASSERT_TRUE(mLog.waitFor("[ZTE] querying ")) << mLog.dump();
    const BusReply list = mBus.call("ListProfiles", {}, 2s);
    EXPECT_TRUE(list.ok) << list.describe();
    const BusReply managed = mBus.call("IsDeviceManaged", {}, 2s);
    EXPECT_TRUE(managed.ok) << managed.describe();
    EXPECT_FALSE(managed.boolean());

    EXPECT_TRUE(mDaemon.stop(10s)) << mLog.dump();
    EXPECT_EQ(mDaemon.exitCode(), 0);
    // The last lines may still be on their way through the log socket.
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled stopped")) << mLog.dump();
    const std::vector<std::string> order = {"nimbalprofiled: signal 15", "nimbalprofiled: ZTE watcher thread stopped",
                                            "nimbalprofiled stopped"};
    size_t at = 0;
    for (const std::string& m : mLog.messages("nimbalprofiled"))
        if (at < order.size() && m.find(order[at]) != std::string::npos) ++at;
    EXPECT_EQ(at, order.size()) << mLog.dump();
}

}  // namespace
}  // namespace nimbalos::test
