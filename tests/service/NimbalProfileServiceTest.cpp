/*
 * Takes the profile service from raw document bytes to applied payloads and a stored profile.
 * installProfileDirect either installs a document, handing its payloads to their handlers and its
 * uuid to the store, or refuses it with a log line and leaves nothing stored. The tests judge this
 * from outside: by the return value, the captured log and a second store loaded from the temporary
 * root. The others cover a restart with a stored uuid, the folder of preinstalled profiles, and a
 * stop that comes before run.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "NimbalProfileService.h"
#include "ProfileStore.h"
#include "TestSupport.h"
#include "payloads/PayloadHandler.h"

using namespace nimbalos::profile;
using nimbalos::test::LogCapture;
using nimbalos::test::TempRoot;

namespace {

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The payloads argument is meant to be joined results of payloadText, whose indented list items
// fit under the payloads key; the order of joining is the document order.
std::string profileText(const std::string& uuid, const std::string& payloads) {
    return "id: com.example.test\nuuid: " + uuid + "\npayloads:\n" + payloads;
}

std::string payloadText(const std::string& type, const std::string& uuid) {
    return "  - type: " + type + "\n    uuid: " + uuid + "\n";
}

std::string testName(const std::string& name) {
    std::string out;
    // GoogleTest wants letters, digits and underscores in parameter names, so "junk does not
    // parse" becomes junk_does_not_parse. The cast is needed because isalnum is undefined for
    // negative char values.
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

size_t countLines(const LogCapture& log, const std::string& text) {
    size_t n = 0;
    // The comparison adds 0 or 1, so a line counts once however often it holds the text.
    for (const auto& [priority, line] : log.lines()) n += line.find(text) != std::string::npos;
    return n;
}

std::vector<std::string> storedUuids() {
    // A separate store, loaded afresh, shows what reached the disk and not what the service holds
    // in memory.
    ProfileStore store;
    store.load();
    return store.listUuids();
}

// The shape test passes, the rest is noise.
std::vector<uint8_t> cmsJunk() {
    std::vector<uint8_t> out = {0x30, 0x82, 0x01, 0x00, 0x06, 0x09, 0x2A, 0x86,
                                0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    // The cast wraps at 256, so 7 * 37 = 259 becomes 3; the filler looks random but is the same on
    // each run.
    for (int i = 0; i < 200; ++i) out.push_back(static_cast<uint8_t>(i * 37));
    return out;
}

class ServiceTest : public ::testing::Test {
protected:
    // Runs once per suite, and PipelineTable inherits it, so registerAll has to bear a second call
    // in the same process.
    static void SetUpTestSuite() { PayloadHandlerRegistry::registerAll(); }
    void SetUp() override { ASSERT_EQ(nimbalos::test::shell("mkdir -p '" + mRoot.at("/var/lib") + "'"), 0); }
    TempRoot mRoot;
    LogCapture mLog;
};

struct PipelineCase {
    const char* name;
    std::vector<uint8_t> document;
    bool installed;
    const char* logLine;
};

// Types are compared with their case, so "MDM" misses the signature rule, finds no handler and is
// still stored. In the asam row the font payload stands first yet must not be applied: the
// signature rule has to be checked over the payloads before the first one is handed out.
const PipelineCase kPipelineCases[] = {
    {"stub payload is applied", bytes(profileText("P1", payloadText("font", "F1"))), true,
     "[StubHandler] apply type=font uuid=F1"},
    {"unknown type is stored and named", bytes(profileText("P1", payloadText("no-such-type", "X1"))), true,
     "nimbalprofiled: no handler for type=no-such-type"},
    {"capitalised sensitive type is not sensitive", bytes(profileText("P1", payloadText("MDM", "M1"))), true,
     "nimbalprofiled: no handler for type=MDM"},
    {"unsigned asam after a harmless payload is refused",
     bytes(profileText("P1", payloadText("font", "F1") + payloadText("asam", "A1") + payloadText("mdm", "M1"))), false,
     "[installProfileDirect] type=asam requires signed profile"},
    {"unsigned removal password is refused", bytes(profileText("P1", payloadText("removal-password", "R1"))), false,
     "[installProfileDirect] type=removal-password requires signed profile"},
    {"junk does not parse", bytes("\x01\x02 not yaml: ["), false, "[installProfileDirect] parse failed"},
    {"empty document does not parse", {}, false, "[installProfileDirect] parse failed"},
    {"envelope junk is an invalid signature", cmsJunk(), false, "[installProfileDirect] signature invalid"},
};

class PipelineTable : public ServiceTest, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(PipelineTable, InstallsOrRefusesWithItsLine) {
    const PipelineCase& c = GetParam();
    NimbalProfileService service;
    // The marker shows whether a refusal wrote to the caller's string, which it must leave alone.
    std::string uuid = "untouched";
    EXPECT_EQ(service.installProfileDirect(c.document, uuid), c.installed);
    EXPECT_TRUE(mLog.contains(c.logLine)) << mLog.dump();
    EXPECT_EQ(uuid, c.installed ? "P1" : "untouched");
    EXPECT_EQ(storedUuids(), c.installed ? std::vector<std::string>{"P1"} : std::vector<std::string>{});
    if (!c.installed) {
        EXPECT_FALSE(mLog.contains("[StubHandler] apply")) << mLog.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(, PipelineTable, ::testing::ValuesIn(kPipelineCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST_F(ServiceTest, AppliesPayloadsInDocumentOrder) {
    NimbalProfileService service;
    std::string uuid;
    ASSERT_TRUE(service.installProfileDirect(bytes(profileText("P1", payloadText("font", "F1") +
                                                                         payloadText("restrictions", "R1") +
                                                                         payloadText("font", "F2"))),
                                             uuid));
    // Keeps the lines that begin with the stub's apply text, since rfind with position 0 can match
    // at the start alone.
    std::vector<std::string> applied;
    for (const auto& [priority, line] : mLog.lines())
        if (line.rfind("[StubHandler] apply", 0) == 0) applied.push_back(line);
    EXPECT_EQ(applied, (std::vector<std::string>{"[StubHandler] apply type=font uuid=F1",
                                                 "[StubHandler] apply type=restrictions uuid=R1",
                                                 "[StubHandler] apply type=font uuid=F2"}));
    EXPECT_TRUE(mLog.contains("[installProfileDirect] installed uuid=P1", LOG_INFO));
}

TEST_F(ServiceTest, AStoredUuidIsReportedAndNotAppliedAgain) {
    const std::vector<uint8_t> doc = bytes(profileText("P1", payloadText("font", "F1")));
    {
        // The block ends the first service before the next one starts, so the second has to learn
        // of P1 from the store.
        NimbalProfileService service;
        std::string uuid;
        ASSERT_TRUE(service.installProfileDirect(doc, uuid));
    }
    NimbalProfileService restarted;
    std::string uuid;
    // Same uuid, other payload: the call succeeds and reports P1, but F9 is not applied. The uuid
    // alone decides, so an edited document under a stored uuid changes nothing.
    EXPECT_TRUE(restarted.installProfileDirect(bytes(profileText("P1", payloadText("font", "F9"))), uuid));
    EXPECT_EQ(uuid, "P1");
    EXPECT_TRUE(mLog.contains("[installProfileDirect] already installed uuid=P1, skipping", LOG_INFO));
    EXPECT_EQ(countLines(mLog, "[StubHandler] apply"), 1u) << mLog.dump();
}

TEST_F(ServiceTest, PreinstalledScanTakesNamesHoldingNconfig) {
    const std::string dir = mRoot.at(kPreinstalledDir);
    ASSERT_EQ(nimbalos::test::shell("mkdir -p '" + dir + "'"), 0);
    nimbalos::test::writeText(dir + "/a.nconfig", profileText("PA", payloadText("font", "FA")));
    // The suffix need not end the name, so this backup copy is installed too, while c.yml is
    // passed over without a log line.
    nimbalos::test::writeText(dir + "/b.nconfig.bak", profileText("PB", payloadText("font", "FB")));
    nimbalos::test::writeText(dir + "/c.yml", profileText("PC", payloadText("font", "FC")));
    nimbalos::test::writeText(dir + "/d.nconfig", "not: [a profile");
    // A dangling link is listed in the folder but cannot be opened, even by root. Neither it nor
    // the broken d.nconfig may keep PA and PB from being installed.
    ASSERT_EQ(symlink("/nonexistent", (dir + "/e.nconfig").c_str()), 0);

    NimbalProfileService service;
    service.installPreinstalled();
    EXPECT_TRUE(mLog.contains("nimbalprofiled: scanning /etc/nimbalprofiled/preinstalled for preinstalled profiles"));
    EXPECT_TRUE(mLog.contains("nimbalprofiled: preinstalled a.nconfig → uuid=PA", LOG_INFO)) << mLog.dump();
    EXPECT_TRUE(mLog.contains("nimbalprofiled: preinstalled b.nconfig.bak → uuid=PB", LOG_INFO));
    EXPECT_TRUE(mLog.contains("nimbalprofiled: failed to apply d.nconfig", LOG_WARNING));
    EXPECT_TRUE(mLog.contains("nimbalprofiled: cannot read /etc/nimbalprofiled/preinstalled/e.nconfig", LOG_WARNING));
    EXPECT_FALSE(mLog.contains("c.yml"));
    std::vector<std::string> uuids = storedUuids();
    // Sorted because the test does not depend on the order in which the store lists its profiles.
    std::sort(uuids.begin(), uuids.end());
    EXPECT_EQ(uuids, (std::vector<std::string>{"PA", "PB"}));
}

TEST_F(ServiceTest, AMissingPreinstalledDirectoryLogsNothing) {
    NimbalProfileService service;
    // Drops whatever the constructor may have logged, so that lines found afterwards come from the
    // scan.
    mLog.clear();
    service.installPreinstalled();
    EXPECT_TRUE(mLog.lines().empty()) << mLog.dump();
}

TEST_F(ServiceTest, AStopBeforeServingEndsRunAtOnce) {
    // Points the bus lookup at nothing, so any attempt to connect would show.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + mRoot.path() + "/no-bus").c_str(), 1);
    NimbalProfileService service;
    service.stop();
    // Running on another thread lets the test put a limit of ten seconds on the return of run.
    auto done = std::async(std::launch::async, [&] { service.run(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Neither a failed nor a finished connection may be logged: run has to notice the earlier stop
    // before it turns to the bus.
    EXPECT_FALSE(mLog.contains("D-Bus connection error")) << mLog.dump();
    EXPECT_FALSE(mLog.contains("registered as"));
}

}  // namespace
