// The enrollment client against a real HTTPS server on loopback, trusted
// through the sandbox's system CA bundle, and the profile service stand-in
// on the sandbox's bus.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <memory>

#include "IntegrationHarness.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "zte/ZTELookupClient.h"
#include "ZteTestServer.h"

namespace nimbalos::test {
namespace {

using namespace std::chrono_literals;
using zte::DeviceIdentity;
using zte::EnrollmentState;
using zte::ZTELookupClient;

// profileText() carries this uuid and managed() announces it by default, so the two match unless a
// case overrides one side. The decoy profiles mention it anywhere except in their own uuid field.
const char* const kUuid = "7d9f4c1e-2b3a-4c5d-8e6f-0a1b2c3d4e5f";
const char* const kState = "/var/lib/nimbalprofiled/zte_state.json";
// 50 * 1024 * 1024 bytes. One case announces a body one byte above it, 52428801. The other streams
// 65536 bytes more than it without announcing a size, so that one cannot be refused from a length
// given up front.
constexpr size_t kLimit = 52428800;

// The expected "downloaded N bytes" log lines take N from the size of this text, so it can change
// without touching them.
std::string profileText() { return std::string("id: com.quabe.enrollment\nuuid: ") + kUuid + "\npayloads: []\n"; }

// A lookup answer naming a profile of the server.
std::string managed(const std::string& file, const std::string& uuid = kUuid) {
    // The answer is JSON inside a JSON string, so its quotes must still be escaped after the C++
    // compiler has read the literal: \\\" here becomes \" in the scenario and a plain quote in the
    // body. {base} goes to the server unreplaced, since fill() only handles expected log lines.
    std::string body =
        "{\\\"status\\\": \\\"managed\\\", \\\"name\\\": \\\"Quabe Labs\\\", "
        "\\\"url\\\": \\\"{base}/profiles/" +
        file + "\\\"";
    // An empty uuid drops the key altogether instead of sending an empty value, which is how a
    // case gets an answer that has no uuid to compare.
    if (!uuid.empty()) body += ", \\\"uuid\\\": \\\"" + uuid + "\\\"";
    return "{\"body\": \"" + body + "}\"}";
}

// A lookup answer with this JSON text as its body.
std::string answer(const std::string& json) {
    // Only quotes are escaped, so {"a":1} becomes {\"a\":1}. A backslash or a line break in the
    // input would pass through as it is and change or spoil the scenario, so callers keep to JSON
    // text without them.
    std::string quoted;
    for (const char c : json) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "{\"body\": \"" + quoted + "\"}";
}

// Gives one "path": answer entry without outer braces. Callers join several with ", " and wrap the
// whole in { } before setScenario(). The path is what the client asks for when its base URL ends
// in the prefix.
std::string lookupAt(const std::string& prefix, const std::string& answer) {
    return "\"" + prefix + "/api/v1/lookup\": " + answer;
}

std::vector<std::string> standin() {
    return {"/usr/bin/python3", sourceDir() + "/tests/integration/support/profile_service_standin.py"};
}

// Has to give the same values on each call: tests call it once for enroll() and again to build the
// request body they expect. The serial is also spelled out in the expected "querying" log line of
// the first case.
DeviceIdentity identity() {
    DeviceIdentity id;
    id.dmiSystemUuid = "4e494d42-414c-5342-8000-000000000001";
    id.primarySerial = id.dmiSystemUuid;
    id.hardwareFingerprint = std::string(64, 'f');
    id.machineId = "0f2c7b3e9a8d4c1b8e6f5a4d3c2b1a09";
    id.permanentMacs = {{"eth0", "52:54:00:4e:53:42"}};
    return id;
}

// The server is shared by a whole suite, because its start and the signed documents are needed
// only once, while googletest builds a new fixture object, and with it a new mRoot, for each test.
// A state file left by one test is therefore not seen by the next.
class Enrollment : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture, so the two parameterized suites below get a
    // server of their own. An ASSERT that fails here only leaves this function, which is why
    // SetUp() looks at the server again.
    static void SetUpTestSuite() {
        sServer = std::make_unique<ZteTestServer>();
        ASSERT_TRUE(sServer->ok()) << "runs inside nimbal-sandbox only";
        sServer->putFile("plain.nconfig", profileText());
        sServer->putFile("other.nconfig", "id: com.quabe.other\nuuid: 00000000-0000-4000-8000-00000000beef\n");
        sServer->putFile("empty.nconfig", "");
        // The document's own uuid is a different one and kUuid stands only in the description. A
        // client that merely searched the text for the announced uuid would accept this profile.
        sServer->putFile("described.nconfig",
                         std::string("id: com.quabe.other\nuuid: 00000000-0000-4000-8000-00000000beef\n"
                                     "meta:\n  description: replaces ") +
                             kUuid + "\n");
        // Contains the announced uuid but is not a profile, so the refusal has to come from
        // reading the document and not from a missing uuid.
        sServer->putFile("text.nconfig", std::string("not a profile, though it names ") + kUuid + "\n");
        TestPki pki;
        ASSERT_TRUE(pki.ok());
        // Signs the same text that plain.nconfig holds, so the uuid check has to succeed on the
        // content inside the signature wrapping.
        const std::vector<uint8_t> signedDoc = pki.sign(profileText());
        sServer->putFile("signed.der", std::string(signedDoc.begin(), signedDoc.end()));
        // The signed counterpart of the decoy: the content has another uuid and names kUuid only
        // in a trailing # line.
        const std::vector<uint8_t> signedOther =
            pki.sign(std::string("id: com.quabe.other\nuuid: 00000000-0000-4000-8000-00000000beef\n# ") + kUuid + "\n");
        sServer->putFile("signed-other.der", std::string(signedOther.begin(), signedOther.end()));
    }
    // Gives up the server at the end of the suite, so that the next suite on this fixture starts
    // from an empty pointer.
    static void TearDownTestSuite() { sServer.reset(); }

    void SetUp() override {
        // Stops the test before its body when the suite's set-up ended early. Without this the
        // next line could go through a null pointer.
        ASSERT_TRUE(sServer && sServer->ok());
        // Done before each test because the server outlives them, while several tests expect an
        // exact number of requests or none.
        sServer->mark();
        // The state file is written in this directory, which a new root has to be given before the
        // client runs.
        std::filesystem::create_directories(mRoot.at("/var/lib/nimbalprofiled"));
        std::filesystem::create_directories(mRoot.at("/run/nimbalprofiled"));
    }

    std::string stateFile() const { return readText(mRoot.at(kState)); }
    // Replaces each {base} by the server's address, known only at run time and so not available to
    // the static tables. The 6 is the length of "{base}". The search restarts at the front after
    // each replacement and ends because the address does not contain the placeholder itself.
    std::string fill(const std::string& text) const {
        std::string out = text;
        for (size_t at; (at = out.find("{base}")) != std::string::npos;) out.replace(at, 6, sServer->base());
        return out;
    }

    // Static because SetUpTestSuite() and TearDownTestSuite() run without a fixture object.
    static std::unique_ptr<ZteTestServer> sServer;
    TempRoot mRoot;
};

std::unique_ptr<ZteTestServer> Enrollment::sServer;

// One row of the lookup table: what the server answers, and the result, state file and log lines
// that must follow. The state is listed apart from the result because they do not map one to one:
// a failed lookup leaves no file, while a failure after a "managed" answer records "failed".
struct ServerCase {
    const char* name;
    const char* prefix;
    // May be empty, as in the 404 case, where the scenario becomes {} and the server has no answer
    // for the path.
    std::string scenario;  // entries of the server's answer map
    // Needed by rows that reach the installation; rows whose download fails set it too. The rows
    // with false end before any download.
    bool service;          // the profile service stand-in runs
    EnrollmentState result;
    // PENDING shows why this is needed: an HTTP 202 writes "pending", but a body with status
    // pending leaves no file.
    const char* state;  // state text in the file afterwards; "" for no file
    // Pieces of text that must occur in the log, compared after fill(), so they may contain
    // {base}.
    std::vector<std::string> lines;
    // Compared as written, without fill(). An entry with {base} would match nothing and prove
    // nothing, so keep the placeholder out of these.
    std::vector<std::string> absent;
};

// googletest finds this through the argument's namespace and prints the row's name in failures
// instead of its raw bytes.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

// A chain r4, r3, r2, r1, m with one 307 per step. Starting at /r3 takes three redirects to reach
// the managed answer and starting at /r4 takes four, which puts the two cases on either side of
// the client's limit of 3.
const std::string kRedirects = lookupAt("/r3", "{\"status\": 307, \"location\": \"{base}/r2/api/v1/lookup\"}") + ", " +
                               lookupAt("/r2", "{\"status\": 307, \"location\": \"{base}/r1/api/v1/lookup\"}") + ", " +
                               lookupAt("/r1", "{\"status\": 307, \"location\": \"{base}/m/api/v1/lookup\"}") + ", " +
                               lookupAt("/r4", "{\"status\": 307, \"location\": \"{base}/r3/api/v1/lookup\"}") + ", " +
                               lookupAt("/m", managed("plain.nconfig"));

// Must stay below kRedirects: both are built at start-up in the order they stand here, and two
// rows copy that string. Rows for refused answers also list log lines that must be absent, to show
// that the client stopped before the download or the installation and did not merely return a
// failure.
const std::vector<ServerCase> kCases = {
    {"managed profile installed",
     "/managed",
     lookupAt("/managed", managed("plain.nconfig")),
     true,
     EnrollmentState::ENROLLED,
     "enrolled",
     {"[ZTE] querying {base}/managed/api/v1/lookup serial=4e494d42-414c-5342-8000-000000000001",
      "[ZTE] managed by Quabe Labs",
      "[ZTE] downloaded " + std::to_string(profileText().size()) + " bytes from {base}/profiles/plain.nconfig",
      "[ZTE] profile installed uuid=standin-uuid"},
     {}},
    {"managed without uuid skips the check",
     "/nouuid",
     lookupAt("/nouuid", managed("other.nconfig", "")),
     true,
     EnrollmentState::ENROLLED,
     "enrolled",
     {"[ZTE] profile installed uuid=standin-uuid"},
     {}},
    {"signed enrollment profile",
     "/signed",
     lookupAt("/signed", managed("signed.der")),
     true,
     EnrollmentState::ENROLLED,
     "enrolled",
     {"[ZTE] profile installed uuid=standin-uuid"},
     {}},
    {"profile with the wrong uuid is not installed",
     "/wrong",
     lookupAt("/wrong", managed("other.nconfig")),
     true,
     EnrollmentState::ENROLL_FAILED,
     "failed",
     {"[ZTE] downloaded profile UUID mismatch"},
     {"[ZTE] profile installed"}},
    {"uuid only in a description is not the profile",
     "/described",
     lookupAt("/described", managed("described.nconfig")),
     true,
     EnrollmentState::ENROLL_FAILED,
     "failed",
     {"[ZTE] downloaded profile UUID mismatch"},
     {"[ZTE] profile installed"}},
    {"a short uuid matches no profile",
     "/short",
     lookupAt("/short", managed("plain.nconfig", "7d9f")),
     true,
     EnrollmentState::ENROLL_FAILED,
     "failed",
     {"[ZTE] downloaded profile UUID mismatch"},
     {"[ZTE] profile installed"}},
    {"signed profile with another uuid inside",
     "/signedother",
     lookupAt("/signedother", managed("signed-other.der")),
     true,
     EnrollmentState::ENROLL_FAILED,
     "failed",
     {"[ZTE] downloaded profile UUID mismatch"},
     {"[ZTE] profile installed"}},
    {"download that is no profile",
     "/text",
     lookupAt("/text", managed("text.nconfig")),
     true,
     EnrollmentState::ENROLL_FAILED,
     "failed",
     {"[ZTE] downloaded profile is not a valid profile document"},
     {"[ZTE] profile installed"}},
    {"nested managed does not beat top-level not_managed",
     "/nested",
     lookupAt(
         "/nested",
         answer(
             R"({"profile": {"status": "managed", "url": "{base}/profiles/plain.nconfig"}, "status": "not_managed"})")),
     false,
     EnrollmentState::NOT_MANAGED,
     "",
     {},
     {"[ZTE] managed by", "[ZTE] downloaded"}},
    {"a repeated key is a malformed answer",
     "/repeated",
     lookupAt("/repeated",
              answer(R"({"status": "not_managed", "status": "managed", "url": "{base}/profiles/plain.nconfig"})")),
     false,
     EnrollmentState::ENROLL_FAILED,
     "",
     {"[ZTE] malformed lookup answer: repeated key \"status\""},
     {"[ZTE] downloaded"}},
    {"a wrong type is a malformed answer",
     "/types",
     lookupAt("/types", answer(R"({"status": "managed", "url": ["{base}/profiles/plain.nconfig"]})")),
     false,
     EnrollmentState::ENROLL_FAILED,
     "",
     {"[ZTE] malformed lookup answer: \"url\" is not a string"},
     {"[ZTE] downloaded"}},
    {"404 is not managed and records nothing",
     "/gone",
     "",
     false,
     EnrollmentState::NOT_MANAGED,
     "",
     {"[ZTE] not_managed (404)"},
     {}},
    {"not_managed body",
     "/nm",
     lookupAt("/nm", R"({"body": "{\"status\":\"not_managed\"}"})"),
     false,
     EnrollmentState::NOT_MANAGED,
     "",
     {},
     {"[ZTE] unexpected"}},
    {"202 records pending",
     "/accepted",
     lookupAt("/accepted", R"({"status": 202})"),
     false,
     EnrollmentState::PENDING,
     "pending",
     {"[ZTE] pending (202)"},
     {}},
    {"pending body",
     "/later",
     lookupAt("/later", R"({"body": "{\"status\":\"pending\"}"})"),
     false,
     EnrollmentState::PENDING,
     "",
     {"[ZTE] device registered but enrollment profile not ready"},
     {}},
    {"500",
     "/broken",
     lookupAt("/broken", R"({"status": 500, "body": "oops"})"),
     false,
     EnrollmentState::ENROLL_FAILED,
     "",
     {"[ZTE] lookup HTTP 500"},
     {}},
    {"bad json",
     "/html",
     lookupAt("/html", R"({"body": "<html>managed</html>"})"),
     false,
     EnrollmentState::ENROLL_FAILED,
     "",
     {"[ZTE] malformed lookup answer: not JSON"},
     {}},
    {"huge lookup answer is cut off",
     "/huge",
     lookupAt("/huge", R"({"size": 4194304, "announce": false})"),
     false,
     EnrollmentState::ENROLL_FAILED,
     "",
     {"[ZTE] HTTP POST failed: "},
     {}},
    {"download 404",
     "/dl404",
     lookupAt("/dl404", managed("missing.nconfig")),
     true,
     EnrollmentState::ENROLL_FAILED,
     "failed",
     {"[ZTE] download HTTP 404 from {base}/profiles/missing.nconfig"},
     {}},
    {"empty download",
     "/dlempty",
     lookupAt("/dlempty", managed("empty.nconfig", "")),
     true,
     EnrollmentState::ENROLL_FAILED,
     "failed",
     {"[ZTE] downloaded empty profile from {base}/profiles/empty.nconfig"},
     {}},
    {"announced download over the limit",
     "/biglen",
     lookupAt("/biglen", managed("big-announced", "")) +
         ", \"/profiles/big-announced\": {\"size\": " + std::to_string(kLimit + 1) + "}",
     true,
     EnrollmentState::ENROLL_FAILED,
     "failed",
     {"[ZTE] download failed: "},
     {"[ZTE] downloaded "}},
    {"unannounced download over the limit",
     "/bigstream",
     lookupAt("/bigstream", managed("big-streamed", "")) +
         ", \"/profiles/big-streamed\": {\"size\": " + std::to_string(kLimit + 65536) + ", \"announce\": false}",
     true,
     EnrollmentState::ENROLL_FAILED,
     "failed",
     {"[ZTE] download failed: "},
     {"[ZTE] downloaded "}},
    {"three redirects are followed",
     "/r3",
     kRedirects,
     true,
     EnrollmentState::ENROLLED,
     "enrolled",
     {"[ZTE] profile installed uuid=standin-uuid"},
     {}},
    {"a fourth redirect is refused",
     "/r4",
     kRedirects,
     false,
     EnrollmentState::ENROLL_FAILED,
     "",
     {"[ZTE] HTTP POST failed: Maximum (3) redirects followed"},
     {}},
    {"redirect to plain http is refused",
     "/downgrade",
     lookupAt("/downgrade", R"({"status": 307, "location": "http://zte.nimbal.test:9/api/v1/lookup"})"),
     false,
     EnrollmentState::ENROLL_FAILED,
     "",
     {"[ZTE] HTTP POST failed: "},
     {}},
    {"slow answer still counts",
     "/slow",
     lookupAt("/slow", R"({"delay": 2, "body": "{\"status\":\"not_managed\"}"})"),
     false,
     EnrollmentState::NOT_MANAGED,
     "",
     {},
     {}},
    {"base url ending in a slash doubles it",
     "/",
     "\"//api/v1/lookup\": {\"status\": 202}, \"/api/v1/lookup\": {\"status\": 202}",
     false,
     EnrollmentState::PENDING,
     "pending",
     {"[ZTE] querying {base}//api/v1/lookup serial="},
     {}},
};

class ServerAnswers : public Enrollment, public ::testing::WithParamInterface<ServerCase> {};

// The order matters: scenario and service must be in place before enroll(), and the log capture
// must exist before it so that the first line is caught.
TEST_P(ServerAnswers, GiveTheEnrollmentResultStateAndLog) {
    const ServerCase& c = GetParam();
    sServer->setScenario("{" + c.scenario + "}");
    std::unique_ptr<DaemonHarness> service;
    if (c.service) {
        service = std::make_unique<DaemonHarness>(standin());
        ASSERT_TRUE(service->start());
    }
    // The client appends /api/v1/lookup to this. With the prefix "/" the request path becomes
    // //api/v1/lookup; that row answers both spellings with 202, so only the logged URL tells them
    // apart.
    ZTELookupClient client(sServer->base() + c.prefix);
    LogCapture log;
    EXPECT_EQ(client.enroll(identity()), c.result) << log.dump();
    // An empty state demands that no file exists, not that it is empty. Otherwise rfind with
    // position 0 tests for a prefix: the file must begin with {"state":"enrolled" or the like,
    // with the state as first key and no spaces, while whatever follows is left open.
    if (*c.state == '\0')
        EXPECT_FALSE(std::filesystem::exists(mRoot.at(kState))) << stateFile();
    else
        EXPECT_EQ(stateFile().rfind(std::string("{\"state\":\"") + c.state + "\"", 0), 0u) << stateFile();
    for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(fill(line))) << fill(line) << "\n" << log.dump();
    for (const std::string& line : c.absent) EXPECT_FALSE(log.contains(line)) << line << "\n" << log.dump();
}

// Test names may hold only letters, digits and underscores, so "download 404" becomes
// download_404. Two rows must not become equal after this replacement. The cast is needed because
// isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(, ServerAnswers, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// An HTTP date `seconds` from now (from when the table is made), as a
// server writes it.
std::string httpDateIn(int seconds) {
    const std::time_t at = std::time(nullptr) + seconds;
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[64];
    // The text takes 29 characters, so 64 is ample. Day and month names follow the C locale, which
    // gives the English names that HTTP dates require.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// One row of the report table: how the attempt ended, and the range in which the server's retry
// hint must lie.
struct ReportCase {
    const char* name;
    std::string scenario;
    zte::AttemptEnd end;
    // Both bounds are inclusive. A value in seconds is exact, 120 to 120, but a date comes closer
    // while the tests run: one made 3600 s ahead may have shrunk to 3300 s by the time its row is
    // reached.
    long long hintFrom;  // seconds; -1: no hint
    long long hintTo;
    const char* line;  // "" for none
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

// All rows ask at /r. The hint counts for 429 and 503 but not for 500, where the same header must
// leave none. The busy.nconfig row shows that a 503 on the download is reported like one on the
// lookup.
const std::vector<ReportCase> kReports = {
    {"429 with seconds", lookupAt("/r", R"({"status": 429, "headers": {"Retry-After": "120"}})"),
     zte::AttemptEnd::TRY_LATER, 120, 120, "[ZTE] server asks to retry after 120 s"},
    {"503 with an http date",
     lookupAt("/r", "{\"status\": 503, \"headers\": {\"Retry-After\": \"" + httpDateIn(3600) + "\"}}"),
     zte::AttemptEnd::TRY_LATER, 3300, 3600, "[ZTE] server asks to retry after "},
    {"503 with a negative value", lookupAt("/r", R"({"status": 503, "headers": {"Retry-After": "-5"}})"),
     zte::AttemptEnd::TRY_LATER, -1, -1, "[ZTE] ignoring an unusable Retry-After of HTTP 503"},
    {"503 with garbage", lookupAt("/r", R"({"status": 503, "headers": {"Retry-After": "soon"}})"),
     zte::AttemptEnd::TRY_LATER, -1, -1, "[ZTE] ignoring an unusable Retry-After of HTTP 503"},
    {"503 without the header", lookupAt("/r", R"({"status": 503})"), zte::AttemptEnd::TRY_LATER, -1, -1, ""},
    {"500 with the header is no try later", lookupAt("/r", R"({"status": 500, "headers": {"Retry-After": "60"}})"),
     zte::AttemptEnd::ANSWERED, -1, -1, ""},
    {"download answered 503 with seconds",
     lookupAt("/r", managed("busy.nconfig")) +
         R"(, "/profiles/busy.nconfig": {"status": 503, "headers": {"Retry-After": "60"}})",
     zte::AttemptEnd::TRY_LATER, 60, 60, "[ZTE] server asks to retry after 60 s"},
    {"202", lookupAt("/r", R"({"status": 202})"), zte::AttemptEnd::ANSWERED, -1, -1, ""},
    {"no answer at all", lookupAt("/r", R"({"drop": true})"), zte::AttemptEnd::NO_ANSWER, -1, -1,
     "[ZTE] HTTP POST failed: "},
    {"404", "", zte::AttemptEnd::FINAL, -1, -1, ""},
    {"enrolled", lookupAt("/r", managed("plain.nconfig")), zte::AttemptEnd::FINAL, -1, -1, ""},
};

class AttemptReports : public Enrollment, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(AttemptReports, TellTheScheduleWhatTheServerSaid) {
    const ReportCase& c = GetParam();
    sServer->setScenario("{" + c.scenario + "}");
    DaemonHarness service(standin());
    ASSERT_TRUE(service.start());
    ZTELookupClient client(sServer->base() + "/r");
    LogCapture log;
    zte::AttemptReport report;
    client.enroll(identity(), report);
    EXPECT_EQ(report.end, c.end) << log.dump();
    // A negative lower bound means the optional has to be empty, which also covers headers that
    // were present but unusable.
    if (c.hintFrom < 0) {
        EXPECT_FALSE(report.retryAfter) << log.dump();
    } else {
        // Has to be an ASSERT, since the next lines dereference the optional.
        ASSERT_TRUE(report.retryAfter) << log.dump();
        EXPECT_GE(*report.retryAfter, std::chrono::seconds(c.hintFrom));
        EXPECT_LE(*report.retryAfter, std::chrono::seconds(c.hintTo));
    }
    if (*c.line != '\0') {
        EXPECT_TRUE(log.contains(c.line)) << log.dump();
    }
}

// Same mapping as for the first table: "503 with garbage" becomes 503_with_garbage. Row names need
// to be distinct only within their own table.
INSTANTIATE_TEST_SUITE_P(, AttemptReports, ::testing::ValuesIn(kReports), [](const auto& info) {
    std::string name;
    for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

TEST_F(Enrollment, SendsTheIdentityAndTheFixedHeaders) {
    sServer->setScenario("{" + lookupAt("/h", managed("plain.nconfig")) + "}");
    DaemonHarness service(standin());
    ASSERT_TRUE(service.start());
    ZTELookupClient client(sServer->base() + "/h");
    ASSERT_EQ(client.enroll(identity()), EnrollmentState::ENROLLED);
    const std::vector<ServerRequest> reqs = sServer->requests();
    // One POST for the lookup and one GET for the profile. An ASSERT, because the elements are
    // indexed below.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/h/api/v1/lookup");
    // Compares against the client's own builder, so this shows that the built text arrives
    // unchanged, not that its content is right.
    EXPECT_EQ(sServer->body(reqs[0]), ZTELookupClient::buildLookupRequest(identity()));
    const std::string postHeaders = sServer->headers(reqs[0]);
    // The line break belongs to the searched text: it pins the end of the value, so a header with
    // something added after it does not match.
    EXPECT_NE(postHeaders.find("Content-Type: application/json\n"), std::string::npos) << postHeaders;
    EXPECT_NE(postHeaders.find("Accept: application/json\n"), std::string::npos) << postHeaders;
    EXPECT_NE(postHeaders.find("User-Agent: NimbalOS-ZTE/1.0\n"), std::string::npos) << postHeaders;
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].path, "/profiles/plain.nconfig");
    const std::string getHeaders = sServer->headers(reqs[1]);
    EXPECT_NE(getHeaders.find("Accept: application/x-nimbalos-profile, application/pkcs7-mime\n"), std::string::npos)
        << getHeaders;
    EXPECT_NE(getHeaders.find("User-Agent: NimbalOS-ZTE/1.0\n"), std::string::npos) << getHeaders;
}

TEST_F(Enrollment, RedirectsKeepThePostAndItsBody) {
    sServer->setScenario("{" + kRedirects + "}");
    DaemonHarness service(standin());
    ASSERT_TRUE(service.start());
    ZTELookupClient client(sServer->base() + "/r3");
    ASSERT_EQ(client.enroll(identity()), EnrollmentState::ENROLLED);
    const std::vector<ServerRequest> reqs = sServer->requests();
    // Four POSTs, to /r3, /r2, /r1 and /m, followed by the GET for the profile.
    ASSERT_EQ(reqs.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reqs[i].method, "POST");
        // A 307 requires the method and body to be repeated. A client that turned the redirect
        // into a GET or dropped the body would fail here, even if the server still answered it.
        EXPECT_EQ(sServer->body(reqs[i]), ZTELookupClient::buildLookupRequest(identity()));
    }
}

TEST_F(Enrollment, ServerOutsideTheTrustedCasIsRefused) {
    ZteTestServer untrusted(false);
    ASSERT_TRUE(untrusted.ok());
    // The 202 makes the check meaningful: had the client accepted the certificate, the result
    // would be PENDING instead of a failure.
    untrusted.setScenario("{" + lookupAt("", R"({"status": 202})") + "}");
    ZTELookupClient client(untrusted.base());
    LogCapture log;
    EXPECT_EQ(client.enroll(identity()), EnrollmentState::ENROLL_FAILED);
    EXPECT_TRUE(log.contains("[ZTE] HTTP POST failed: SSL certificate problem")) << log.dump();
    // The connection must break during the TLS handshake, so the identity in the request body
    // never reaches this server.
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(Enrollment, CertificateForAnotherHostNameIsRefused) {
    sServer->setScenario("{" + lookupAt("", R"({"status": 202})") + "}");
    // The same server and certificate as in the other tests, reached under another host name, so
    // only the name check can cause the failure.
    ZTELookupClient client(sServer->base(kZteWrongHost));
    LogCapture log;
    EXPECT_EQ(client.enroll(identity()), EnrollmentState::ENROLL_FAILED);
    EXPECT_TRUE(log.contains("[ZTE] HTTP POST failed: ")) << log.dump();
    // The name has to appear in the log, which ties the failure to this host.
    EXPECT_TRUE(log.contains("other.nimbal.test")) << log.dump();
    EXPECT_TRUE(sServer->requests().empty());
}

// A stop request must not wait for a server that takes its time.
TEST_F(Enrollment, CancelEndsASlowLookupAtOnce) {
    sServer->setScenario("{" + lookupAt("/stuck", R"({"delay": 50, "status": 202})") + "}");
    ZTELookupClient client(sServer->base() + "/stuck");
    LogCapture log;
    SandboxLog syslog;
    // The explicit launch policy forces a thread; a deferred call would not run until get(). The
    // client and the log are declared before the future because its destructor waits for the
    // thread, which still uses them if an ASSERT leaves the test early.
    auto attempt = std::async(std::launch::async, [&] { return client.enroll(identity()); });
    // Makes sure the attempt has begun before cancel() is called, instead of relying on a sleep.
    ASSERT_TRUE(syslog.waitFor("[ZTE] querying ")) << log.dump();
    client.cancel();
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready) << log.dump();
    // The held-back answer is a 202, which would have given PENDING, so this result shows that the
    // attempt ended without it.
    EXPECT_EQ(attempt.get(), EnrollmentState::ENROLL_FAILED);
    EXPECT_TRUE(log.contains("[ZTE] HTTP POST failed: ")) << log.dump();
}

// The enrollment thread starts before the service owns its name; the
// installation waits for the name instead of failing at once.
TEST_F(Enrollment, InstallationWaitsForTheServiceToOwnItsName) {
    sServer->setScenario("{" + lookupAt("/early", managed("plain.nconfig")) + "}");
    ZTELookupClient client(sServer->base() + "/early");
    LogCapture log;
    SandboxLog syslog;
    auto attempt = std::async(std::launch::async, [&] { return client.enroll(identity()); });
    ASSERT_TRUE(syslog.waitFor("[ZTE] downloaded " + std::to_string(profileText().size()) + " bytes")) << log.dump();
    DaemonHarness service(standin());
    ASSERT_TRUE(service.start());
    // A bound on the wait, so that a client which never notices the service shows up as a failed
    // assertion.
    ASSERT_EQ(attempt.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(attempt.get(), EnrollmentState::ENROLLED) << log.dump();
    EXPECT_TRUE(log.contains("[ZTE] profile installed uuid=standin-uuid")) << log.dump();
}

TEST_F(Enrollment, CancelWhileWaitingForTheServiceGivesUpTheInstallation) {
    sServer->setScenario("{" + lookupAt("/noservice", managed("plain.nconfig")) + "}");
    ZTELookupClient client(sServer->base() + "/noservice");
    LogCapture log;
    SandboxLog syslog;
    auto attempt = std::async(std::launch::async, [&] { return client.enroll(identity()); });
    ASSERT_TRUE(syslog.waitFor("[ZTE] downloaded " + std::to_string(profileText().size()) + " bytes")) << log.dump();
    client.cancel();
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(attempt.get(), EnrollmentState::ENROLL_FAILED);
    // Ends with the common prefix of the standard D-Bus error names, leaving open which of them
    // the cancelled wait reports.
    EXPECT_TRUE(log.contains("[ZTE] InstallProfile D-Bus error: org.freedesktop.DBus.Error.")) << log.dump();
    // Unlike a lookup that fails, this attempt had already been told it is managed, so the failure
    // has to be recorded in the state file.
    EXPECT_EQ(stateFile().rfind("{\"state\":\"failed\"", 0), 0u) << stateFile();
}

}  // namespace
}  // namespace nimbalos::test
