/*
 * Fixes the texts the lookup client reads and writes, without a network: the server's JSON answer,
 * the request body, the configuration and the state line. Tables feed one text at a time to a
 * static function and compare what it returns; for answers the filled record and the log are
 * compared too, because the log carries the reason for a refusal. State lines are checked against
 * fixed text and also by reading back what was written. The last tests load libcurl at run time,
 * once for real and once under a name that is not installed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zte/CurlLibrary.h"
#include "TestSupport.h"
#include "zte/ZTELookupClient.h"

using namespace nimbalos::zte;
using nimbalos::test::LogCapture;

namespace {

// Two names that differ only in punctuation would end up as the same test name, which GoogleTest
// rejects. "flag as a number" becomes flag_as_a_number.
std::string caseName(const char* text) {
    std::string name;
    // isalnum is undefined for a negative char other than EOF, hence the cast.
    for (const char c : std::string(text)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

struct ResponseCase {
    const char* name;
    const char* body;
    bool managed;
    // Compared in full when managed is true. When only the URL is missing, the text fields are
    // compared but not the two flags. For the other refusals nothing is compared, so {} there
    // states no expectation about the record.
    EnrollmentRecord want;
    const char* logLine;  // how the one log line begins; "" when the parse logs nothing
    // Compared only when logLine is not empty; the 0 in silent rows has no meaning.
    int priority;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

// Also holds keys without a field in the record, among them an object and an array with null in
// it, to show that unknown keys are passed over whatever their type.
const char* const kManaged =
    "{\"status\": \"managed\", \"organization\": {\"id\": 7}, \"name\": \"Quabe Labs\",\n"
    " \"domain\": \"quabe.example\", \"url\": \"https://zte.example/p/1.nconfig\",\n"
    " \"uuid\": \"5f0c1a2b-0000-4000-8000-000000000001\", \"mdmServerUrl\": \"https://mdm.quabe.example\",\n"
    " \"allowSkip\": true, \"mandatory\": false, \"message\": \"Welcome\", \"extra\": [1, null, 2.5]}";

// The shared beginning of these lines, for rows that leave the detail behind it unchecked.
const char* const kMalformed = "[ZTE] malformed lookup answer: ";

// The answer must be one JSON object without repeated keys, nested ones included, and each known
// key must have its type. Only top-level keys count, so a url inside "profile" is no url. Null is
// not the same as absent: "url":null is malformed and logged as a warning, while a managed answer
// with no url at all is logged as an error. Absent flags mean allowSkip false and mandatory true,
// so a server that leaves them out gets the stricter setting. The status text is compared with its
// letter case.
const ResponseCase kResponses[] = {
    {"managed with every key",
     kManaged,
     true,
     {"Quabe Labs", "quabe.example", "https://zte.example/p/1.nconfig", "5f0c1a2b-0000-4000-8000-000000000001",
      "https://mdm.quabe.example", true, false, "Welcome"},
     "",
     0},
    {"flags absent: no skipping, mandatory",
     R"({"status":"managed","url":"https://x/p"})",
     true,
     {"", "", "https://x/p", "", "", false, true, ""},
     "",
     0},
    {"escapes are read as JSON",
     R"({"status":"managed","name":"Quabe \"Labs\" \u00e9","url":"https:\/\/x/p"})",
     true,
     {"Quabe \"Labs\" \xc3\xa9", "", "https://x/p", "", "", false, true, ""},
     "",
     0},
    {"blanks around the colon are JSON",
     "{ \"status\" : \"managed\" ,\n\t\"url\" :\"https://x/p\" }",
     true,
     {"", "", "https://x/p", "", "", false, true, ""},
     "",
     0},
    {"nested keys do not count",
     R"({"meta":{"url":"https://first/","uuid":"u"},"status":"managed","url":"https://second/"})",
     true,
     {"", "", "https://second/", "", "", false, true, ""},
     "",
     0},
    {"nested managed does not beat top-level not_managed",
     R"({"profile":{"status":"managed","url":"https://x/p"},"status":"not_managed"})",
     false,
     {},
     "",
     0},
    {"a url only nested is no url",
     R"({"status":"managed","profile":{"url":"https://x/p"}})",
     false,
     {},
     "[ZTE] server returned 'managed' but no profile URL",
     LOG_ERR},
    {"managed without a url",
     R"({"status":"managed","name":"Quabe"})",
     false,
     {"Quabe", "", "", "", "", false, true, ""},
     "[ZTE] server returned 'managed' but no profile URL",
     LOG_ERR},
    {"not managed", R"({"status":"not_managed"})", false, {}, "", 0},
    {"pending",
     R"({"status": "pending"})",
     false,
     {},
     "[ZTE] device registered but enrollment profile not ready",
     LOG_INFO},
    {"status in other letter case",
     R"({"status":"Managed","url":"https://x/p"})",
     false,
     {},
     "[ZTE] unexpected lookup status: Managed",
     LOG_WARNING},
    {"no status", R"({"url":"https://x/p"})", false, {}, "[ZTE] unexpected lookup status: ", LOG_WARNING},
    // Malformed answers.
    {"repeated top-level key",
     R"({"status":"not_managed","status":"managed","url":"https://x/p"})",
     false,
     {},
     "[ZTE] malformed lookup answer: repeated key \"status\"",
     LOG_WARNING},
    {"repeated nested key",
     R"({"status":"managed","url":"https://x/p","org":{"a":1,"a":1}})",
     false,
     {},
     "[ZTE] malformed lookup answer: a repeated key",
     LOG_WARNING},
    {"status not a string",
     R"({"status":true})",
     false,
     {},
     "[ZTE] malformed lookup answer: \"status\" is not a string",
     LOG_WARNING},
    {"url an array",
     R"({"status":"managed","url":["https://x/p"]})",
     false,
     {},
     "[ZTE] malformed lookup answer: \"url\" is not a string",
     LOG_WARNING},
    {"uuid a number",
     R"({"status":"managed","url":"https://x/p","uuid":42})",
     false,
     {},
     "[ZTE] malformed lookup answer: \"uuid\" is not a string",
     LOG_WARNING},
    {"url null",
     R"({"status":"managed","url":null})",
     false,
     {},
     "[ZTE] malformed lookup answer: \"url\" is not a string",
     LOG_WARNING},
    {"name an object",
     R"({"status":"managed","url":"https://x/p","name":{"text":"Quabe"}})",
     false,
     {},
     "[ZTE] malformed lookup answer: \"name\" is not a string",
     LOG_WARNING},
    {"flag as text",
     R"({"status":"managed","url":"https://x/p","mandatory":"false"})",
     false,
     {},
     "[ZTE] malformed lookup answer: \"mandatory\" is not true or false",
     LOG_WARNING},
    {"flag as a number",
     R"({"status":"managed","url":"https://x/p","allowSkip":1})",
     false,
     {},
     "[ZTE] malformed lookup answer: \"allowSkip\" is not true or false",
     LOG_WARNING},
    {"an array at the top",
     R"([{"status":"managed","url":"https://x/p"}])",
     false,
     {},
     "[ZTE] malformed lookup answer: not a JSON object",
     LOG_WARNING},
    {"a string at the top", R"("managed")", false, {}, "[ZTE] malformed lookup answer: not a JSON object", LOG_WARNING},
    {"bare words", "{\"status\":managed,\"url\":https://x/p}", false, {}, kMalformed, LOG_WARNING},
    {"unterminated string", R"({"status":"managed","url":"https://x/p)", false, {}, kMalformed, LOG_WARNING},
    {"cut after a key", R"({"status":)", false, {}, kMalformed, LOG_WARNING},
    {"trailing bytes", R"({"status":"not_managed"} {"status":"managed"})", false, {}, kMalformed, LOG_WARNING},
    {"bytes that are no UTF-8",
     "{\"status\":\"managed\",\"url\":\"https://x/\xff\"}",
     false,
     {},
     kMalformed,
     LOG_WARNING},
    {"empty answer", "", false, {}, kMalformed, LOG_WARNING},
    {"not json at all", "<html>oops</html>", false, {}, kMalformed, LOG_WARNING},
};

class LookupResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(LookupResponse, FillsTheRecordAndLogsItsReasonOnce) {
    const ResponseCase& c = GetParam();
    LogCapture log;
    EnrollmentRecord got;
    EXPECT_EQ(ZTELookupClient::parseLookupResponse(c.body, got), c.managed);
    // Silence is checked as well: a plain not_managed is a normal answer and must not leave a line
    // in the log.
    if (std::string(c.logLine).empty()) {
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
        // Must hold before the next lines read element 0. It also rules out a second line for the
        // same refusal.
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].first, c.priority);
        // Position 0 makes this a prefix test, so the detail behind the expected beginning may
        // vary.
        EXPECT_EQ(log.lines()[0].second.rfind(c.logLine, 0), 0u) << log.dump();
    }
    // Stops here for refusals other than the missing URL. With the URL missing the fields read so
    // far still count: the name "Quabe" must be in the record.
    if (!c.managed && std::string(c.logLine).find("no profile URL") == std::string::npos) return;
    EXPECT_EQ(got.organizationName, c.want.organizationName);
    EXPECT_EQ(got.organizationDomain, c.want.organizationDomain);
    EXPECT_EQ(got.profileUrl, c.want.profileUrl);
    EXPECT_EQ(got.profileUuid, c.want.profileUuid);
    EXPECT_EQ(got.mdmServerUrl, c.want.mdmServerUrl);
    EXPECT_EQ(got.customMessage, c.want.customMessage);
    // The flags matter only for a managed device, so a row without a URL says nothing about them.
    if (!c.managed) return;
    EXPECT_EQ(got.allowSkip, c.want.allowSkip);
    EXPECT_EQ(got.mandatory, c.want.mandatory);
}

INSTANTIATE_TEST_SUITE_P(, LookupResponse, ::testing::ValuesIn(kResponses),
                         [](const auto& info) { return caseName(info.param.name); });

// The whole body is compared as text, so key order, indentation and the final line feed all count.
// Chassis serial, host name and hypervisor vendor are filled with "not sent" and have no line in
// the result; adding one of them to the request would fail here.
TEST(LookupRequest, HasTheFixedFifteenLineLayoutWithEveryStringValidJson) {
    DeviceIdentity id;
    // The quote and the backslash in this value each gain a backslash in the body.
    id.primarySerial = "SER\"1\\";
    id.hardwareFingerprint = std::string(64, 'a');
    id.dmiSystemUuid = "uuid";
    id.dmiSystemSerial = "tab\there";
    id.dmiBoardSerial = "line\nfeed";
    id.dmiChassisSerial = "not sent";
    id.machineId = "m\x01id\x1f";
    id.dmiProductName = "Prod";
    id.dmiManufacturer = "Vend";
    id.hostname = "not sent";
    id.isVirtualMachine = true;
    id.hypervisorVendor = "not sent";
    // A map sorted by interface name, so enp3s0 comes first in the request although it is written
    // second here.
    id.permanentMacs = {{"wlp2s0", "a4:c3:f0:44:55:66"}, {"enp3s0", "3c:52:82:11:22:33"}};
    EXPECT_EQ(ZTELookupClient::buildLookupRequest(id),
              "{\n"
              "  \"protocol\": \"nimbal-zte/1\",\n"
              "  \"identity\": {\n"
              "    \"primarySerial\": \"SER\\\"1\\\\\",\n"
              "    \"hardwareFingerprint\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "    \"dmiSystemUuid\": \"uuid\",\n"
                  "    \"dmiSystemSerial\": \"tab\\there\",\n"
                  "    \"dmiBoardSerial\": \"line\\nfeed\",\n"
                  "    \"machineId\": \"m\\u0001id\\u001f\",\n"
                  "    \"productName\": \"Prod\",\n"
                  "    \"manufacturer\": \"Vend\",\n"
                  "    \"isVirtualMachine\": true,\n"
                  "    \"macs\": [\"3c:52:82:11:22:33\", \"a4:c3:f0:44:55:66\"]\n"
                  "  }\n"
                  "}\n");
}

TEST(LookupRequest, SendsEmptyFieldsAndAnEmptyMacList) {
    const std::string body = ZTELookupClient::buildLookupRequest(DeviceIdentity{});
    // An empty field is sent as "" instead of being left out, so the layout is the same for a
    // machine with few identifiers.
    EXPECT_NE(body.find("    \"dmiBoardSerial\": \"\",\n"), std::string::npos) << body;
    EXPECT_NE(body.find("    \"isVirtualMachine\": false,\n"), std::string::npos) << body;
    // Pins the empty list together with what follows it: no blank between the brackets and no
    // comma after them, which JSON would not allow before the closing brace.
    EXPECT_NE(body.find("    \"macs\": []\n  }\n}\n"), std::string::npos) << body;
}

struct ConfigCase {
    const char* name;
    const char* text;
    // "DEFAULT" is the fallback the test passes in, so it marks a text that names no server.
    const char* want;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

const ConfigCase kConfigs[] = {
    {"plain", "server_url=https://zte.quabe.example\n", "https://zte.quabe.example"},
    {"last line without line feed", "# comment\nserver_url=https://a", "https://a"},
    {"first server_url wins", "server_url=https://a\nserver_url=https://b\n", "https://a"},
    {"comments, blank lines and lines without = skipped", "#server_url=https://c\n\nserver_url\nserver_url=https://d\n",
     "https://d"},
    {"blanks around = make another key", "server_url = https://e\n", "DEFAULT"},
    {"carriage return stays in the value", "server_url=https://f\r\n", "https://f\r"},
    {"empty value is kept", "server_url=\n", ""},
    {"value keeps further = and quotes", "server_url=\"https://g/?a=b\"\n", "\"https://g/?a=b\""},
    {"other keys ignored", "timeout=5\nSERVER_URL=https://h\n", "DEFAULT"},
    {"empty file", "", "DEFAULT"},
};

class ZteConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ZteConfig, GivesTheServerUrl) {
    EXPECT_EQ(ZTELookupClient::serverUrlFromConfig(GetParam().text, "DEFAULT"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(, ZteConfig, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return caseName(info.param.name); });

struct StateCase {
    const char* name;
    // Given without a line feed; the read-back test below passes lines that end in one, so both
    // forms have to work.
    const char* line;
    EnrollmentState want;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// The state is found by exact text: a single blank after the colon already gives UNKNOWN, unlike
// in the server's answers, where blanks are allowed. Whoever edits the file by hand has to keep
// the compact form, though the timestamp may be left out. The word "unknown" and text that is not
// recognised lead to the same value.
const StateCase kStates[] = {
    {"enrolled with uuid", R"({"state":"enrolled","timestamp":1700000000,"profileUuid":"u-1"})",
     EnrollmentState::ENROLLED},
    {"not managed", R"({"state":"not_managed","timestamp":1})", EnrollmentState::NOT_MANAGED},
    {"pending", R"({"state":"pending","timestamp":1})", EnrollmentState::PENDING},
    {"failed", R"({"state":"failed","timestamp":1})", EnrollmentState::ENROLL_FAILED},
    {"disabled by an administrator without timestamp", R"({"state":"disabled"})", EnrollmentState::DISABLED},
    {"blank after the colon", R"({"state": "enrolled","timestamp":1})", EnrollmentState::UNKNOWN},
    {"unknown text", R"({"state":"unknown","timestamp":1})", EnrollmentState::UNKNOWN},
    {"garbage", "\x01\x02 not json", EnrollmentState::UNKNOWN},
    {"empty", "", EnrollmentState::UNKNOWN},
};

class StateLine : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateLine, NamesTheRecordedState) {
    EXPECT_EQ(ZTELookupClient::stateFromLine(GetParam().line), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(, StateLine, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(StateFileLine, IsOneCompactObjectWithTheUuidOnlyWhenGiven) {
    // The time is a parameter, so the expected text is fixed and needs no clock.
    EXPECT_EQ(ZTELookupClient::stateLine(EnrollmentState::ENROLLED, "u-1", 1700000000),
              "{\"state\":\"enrolled\",\"timestamp\":1700000000,\"profileUuid\":\"u-1\"}\n");
    EXPECT_EQ(ZTELookupClient::stateLine(EnrollmentState::PENDING, "", 5), "{\"state\":\"pending\",\"timestamp\":5}\n");
    // The cast makes a value outside the named states. It is written as "unknown", so the line
    // stays well formed and reads back as UNKNOWN.
    EXPECT_EQ(ZTELookupClient::stateLine(static_cast<EnrollmentState>(9), "", 5),
              "{\"state\":\"unknown\",\"timestamp\":5}\n");
    // The uuid is the server's profile's: it stays one JSON string on one line.
    EXPECT_EQ(ZTELookupClient::stateLine(EnrollmentState::ENROLLED, "a\"b\\c\nd", 5),
              "{\"state\":\"enrolled\",\"timestamp\":5,\"profileUuid\":\"a\\\"b\\\\c\\nd\"}\n");
}

TEST(StateFileLine, EveryWrittenStateReadsBack) {
    // The list is kept by hand, so a new state has to be added here to be covered. UNKNOWN proves
    // the least, because an unrecognised line gives it too.
    for (auto s : {EnrollmentState::NOT_MANAGED, EnrollmentState::PENDING, EnrollmentState::ENROLLED,
                   EnrollmentState::ENROLL_FAILED, EnrollmentState::DISABLED, EnrollmentState::UNKNOWN})
        EXPECT_EQ(ZTELookupClient::stateFromLine(ZTELookupClient::stateLine(s, "u", 1)), s) << stateText(s);
}

}  // namespace

namespace {

TEST(CurlLibraryLoad, ResolvesTheEntryPointsOfTheSystemsLibcurl) {
    LogCapture log;
    const std::unique_ptr<CurlLibrary> lib = CurlLibrary::load();
    // Has to stop the test on failure, since the next check goes through the pointer. The log text
    // is printed because it holds the reason.
    ASSERT_NE(lib, nullptr) << log.dump();
    EXPECT_NE(lib->easyInit, nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(CurlLibraryLoad, AMissingLibraryFailsCleanlyWithItsReason) {
    LogCapture log;
    // Failure comes back as a null pointer and not as an exception, so a caller must test the
    // pointer before using an entry point.
    EXPECT_EQ(CurlLibrary::load("libcurl-not-installed.so.4"), nullptr);
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].first, LOG_ERR);
    // Compared up to the library's name only; the wording of the reason behind it is left open.
    EXPECT_EQ(log.lines()[0].second.rfind("[ZTE] cannot load libcurl: libcurl-not-installed.so.4", 0), 0u)
        << log.dump();
}

}  // namespace
