// What status, verify and monitor print, from the daemon's answers and
// signals: tables, the verification report and its verdict, signal lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StatusLines.h"
#include "ServiceTestFixtures.h"

using nlohmann::json;
using namespace nimbalos::ctl;

namespace {

const char kWifi[] = "b6007b5c-447e-4449-99d3-55c7888e8af8";
const char kTime[] = "f7e15c3b-d937-4a3b-855b-2da42ca0c546";

struct TableCase {
    const char* name;
    const char* answer;  // JSON
    const char* want;
};

const TableCase kProfileTables[] = {
    {"none installed", "[]",
     "UUID                                   NAME                         STATE        EXPIRES\n"
     "0 profile(s)\n"},
    {"applied, expiring and expired",
     R"([{"uuid":"b6007b5c-447e-4449-99d3-55c7888e8af8","name":"Branch office Wi-Fi","state":"applied",
          "expired":false,"expiresAt":"","installedAt":"2026-12-21T09:00:00Z","payloads":[]},
         {"uuid":"f7e15c3b-d937-4a3b-855b-2da42ca0c546","name":"Time","state":"corrected",
          "expired":false,"expiresAt":"2027-01-01T00:00:00Z","installedAt":"","payloads":[]},
         {"uuid":"old","name":"Old","state":"failed","expired":true,"expiresAt":"2026-12-21T09:00:02Z",
          "installedAt":"2026-12-21T09:00:00Z","payloads":[]}])",
     "UUID                                   NAME                         STATE        EXPIRES\n"
     "b6007b5c-447e-4449-99d3-55c7888e8af8   Branch office Wi-Fi          applied      never\n"
     "f7e15c3b-d937-4a3b-855b-2da42ca0c546   Time                         corrected    2027-01-01T00:00:00Z\n"
     "old                                    Old                          failed       2026-12-21T09:00:02Z (expired)\n"
     "3 profile(s)\n"},
    {"a sender's control characters are shown, not obeyed, and what is missing is a question mark",
     R"([{"uuid":"x\u001b[2J","name":"Tab\there"}, 7])",
     "UUID                                   NAME                         STATE        EXPIRES\n"
     "x\\x1b[2J                               Tab\\there                    ?            ?\n"
     "?                                                                   ?            ?\n"
     "2 profile(s)\n"},
};

const TableCase kPayloadTables[] = {
    {"every state a payload can show",
     R"({"uuid":"b6007b5c-447e-4449-99d3-55c7888e8af8","state":"failed","expired":false,"expiresAt":"",
         "installedAt":"2026-12-21T09:00:00Z","payloads":[
         {"uuid":"w1","type":"wifi","state":"corrected","reason":"","appliedAt":"2026-12-21T09:05:00Z",
          "verifiedAt":"2026-12-21T09:05:00Z"},
         {"uuid":"p1","type":"pkcs12","state":"failed","reason":"pk12util exited with status 255: wrong password",
          "appliedAt":"2026-12-21T09:00:00Z","verifiedAt":""},
         {"uuid":"s1","type":"kiosk","state":"logged-only","reason":"","appliedAt":"","verifiedAt":""}]})",
     "profile b6007b5c-447e-4449-99d3-55c7888e8af8: failed, installed 2026-12-21T09:00:00Z, expires never\n"
     "PAYLOAD                                TYPE               STATE        APPLIED              VERIFIED             REASON\n"
     "w1                                     wifi               corrected    2026-12-21T09:05:00Z 2026-12-21T09:05:00Z\n"
     "p1                                     pkcs12             failed       2026-12-21T09:00:00Z -                    pk12util exited with status 255: wrong password\n"
     "s1                                     kiosk              logged-only  -                    -\n"
     "3 payload(s)\n"},
    {"an expired profile from an older store",
     R"({"uuid":"u","state":"unknown","expired":true,"expiresAt":"2026-12-21T09:00:02Z","installedAt":"",
         "payloads":[{"uuid":"t1","type":"time-server","state":"unknown","reason":"","appliedAt":"","verifiedAt":""}]})",
     "profile u: unknown, installed -, expires 2026-12-21T09:00:02Z (expired)\n"
     "PAYLOAD                                TYPE               STATE        APPLIED              VERIFIED             REASON\n"
     "t1                                     time-server        unknown      -                    -\n"
     "1 payload(s)\n"},
    {"a reason with a line feed stays on its line", R"({"uuid":"u","state":"failed","payloads":[
         {"uuid":"c1","type":"cert","state":"failed","reason":"update-ca-certificates exited with status 1:\nbad"}]})",
     "profile u: failed, installed -, expires never\n"
     "PAYLOAD                                TYPE               STATE        APPLIED              VERIFIED             REASON\n"
     "c1                                     cert               failed       -                    -                    update-ca-certificates exited with status 1:\\nbad\n"
     "1 payload(s)\n"},
};

class ProfileTable : public ::testing::TestWithParam<TableCase> {};
class PayloadTable : public ::testing::TestWithParam<TableCase> {};

}  // namespace

TEST_P(ProfileTable, ShowsOneLinePerProfile) {
    EXPECT_EQ(profileStatusTable(json::parse(GetParam().answer)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(, ProfileTable, ::testing::ValuesIn(kProfileTables),
                         [](const auto& info) { return nimbalos::test::testName(info.param.name); });

TEST_P(PayloadTable, ShowsOneLinePerPayload) {
    EXPECT_EQ(payloadStatusTable(json::parse(GetParam().answer)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(, PayloadTable, ::testing::ValuesIn(kPayloadTables),
                         [](const auto& info) { return nimbalos::test::testName(info.param.name); });

namespace {

// Two profiles with one Wi-Fi payload uuid (the newer one holds it) and a
// payload that failed.
const char kStatuses[] = R"([
    {"uuid":"b6007b5c-447e-4449-99d3-55c7888e8af8","payloads":[
        {"uuid":"w1","type":"wifi","state":"superseded","reason":"superseded by profile f7e15c3b-d937-4a3b-855b-2da42ca0c546"},
        {"uuid":"p1","type":"pkcs12","state":"failed","reason":"pk12util exited with status 255"}]},
    {"uuid":"f7e15c3b-d937-4a3b-855b-2da42ca0c546","payloads":[
        {"uuid":"w1","type":"wifi","state":"corrected","reason":""},
        {"uuid":"t1","type":"time-server","state":"applied","reason":""}]}])";

struct VerifyCase {
    const char* name;
    const char* answer;  // as the daemon answers
    const char* statuses;
    bool clean;
    const char* want;
};

// The same pass, once with every payload in place and once with the pkcs12
// payload failed since its install.
const char kAllInPlace[] = R"([
    {"uuid":"b6007b5c-447e-4449-99d3-55c7888e8af8","payloads":[
        {"uuid":"w1","type":"wifi","state":"superseded","reason":"superseded by profile f7e15c3b-d937-4a3b-855b-2da42ca0c546"}]},
    {"uuid":"f7e15c3b-d937-4a3b-855b-2da42ca0c546","payloads":[
        {"uuid":"w1","type":"wifi","state":"corrected","reason":""},
        {"uuid":"t1","type":"time-server","state":"applied","reason":""}]}])";

const VerifyCase kVerifyCases[] = {
    {"nothing drifted", R"({"checked":2,"drifted":[],"corrected":[],"failed":[]})", kAllInPlace, true,
     "checked 2 payload(s): 0 drifted, 0 corrected, 0 failed\n"},
    {"drifted and corrected, in the profile that holds it",
     R"({"checked":2,"drifted":["w1"],"corrected":["w1"],"failed":[]})", kAllInPlace, true,
     "checked 2 payload(s): 1 drifted, 1 corrected, 0 failed\n"
     "drifted    w1 (wifi, profile f7e15c3b-d937-4a3b-855b-2da42ca0c546)\n"
     "corrected  w1 (wifi, profile f7e15c3b-d937-4a3b-855b-2da42ca0c546)\n"},
    {"failed in this pass, said once with its reason",
     R"({"checked":2,"drifted":["p1"],"corrected":[],"failed":["p1"]})", kStatuses, false,
     "checked 2 payload(s): 1 drifted, 0 corrected, 1 failed\n"
     "drifted    p1 (pkcs12, profile b6007b5c-447e-4449-99d3-55c7888e8af8): pk12util exited with status 255\n"
     "failed     p1 (pkcs12, profile b6007b5c-447e-4449-99d3-55c7888e8af8): pk12util exited with status 255\n"},
    {"failed since its install, though nothing drifted", R"({"checked":3,"drifted":[],"corrected":[],"failed":[]})",
     kStatuses, false,
     "checked 3 payload(s): 0 drifted, 0 corrected, 0 failed\n"
     "failing    p1 (pkcs12, profile b6007b5c-447e-4449-99d3-55c7888e8af8): pk12util exited with status 255\n"},
    {"drifted but not corrected", R"({"checked":1,"drifted":["gone"],"corrected":[],"failed":[]})", kAllInPlace, false,
     "checked 1 payload(s): 1 drifted, 0 corrected, 0 failed\n"
     "drifted    gone\n"},
    {"an answer of another shape", R"(["w1"])", kAllInPlace, false,
     "checked ? payload(s): 0 drifted, 0 corrected, 0 failed\n"},
};

class VerifyAnswer : public ::testing::TestWithParam<VerifyCase> {};

}  // namespace

TEST_P(VerifyAnswer, ReportsEachPayloadAndTellsWhetherAllIsWell) {
    const VerifyCase& c = GetParam();
    json answer = json::parse(c.answer);
    const json statuses = json::parse(c.statuses);
    if (answer.is_object()) answer["failing"] = failingPayloads(statuses);
    EXPECT_EQ(verifyReport(answer, statuses), c.want);
    EXPECT_EQ(verifyClean(answer), c.clean);
}
INSTANTIATE_TEST_SUITE_P(, VerifyAnswer, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return nimbalos::test::testName(info.param.name); });

TEST(FailingPayloads, AreTheFailedAndDriftedOnesEachOnce) {
    const json statuses = json::parse(R"([
        {"uuid":"a","payloads":[{"uuid":"p1","state":"failed"},{"uuid":"w1","state":"applied"},
                                {"uuid":"d1","state":"drifted"},{"uuid":"c1","state":"conflict"}]},
        {"uuid":"b","payloads":[{"uuid":"p1","state":"failed"},{"uuid":"l1","state":"logged-only"}]},
        7])");
    EXPECT_EQ(failingPayloads(statuses), json::array({"p1", "d1"}));
}

namespace {

struct SignalCase {
    const char* name;
    BusSignal signal;
    const char* text;
    const char* json;
};

const SignalCase kSignals[] = {
    {"payload status",
     {"PayloadStatusChanged", {kWifi, "w1", "corrected"}},
     "2026-12-21T09:30:00Z PayloadStatusChanged profile=b6007b5c-447e-4449-99d3-55c7888e8af8 payload=w1 state=corrected\n",
     R"({"signal":"PayloadStatusChanged","profile":"b6007b5c-447e-4449-99d3-55c7888e8af8","payload":"w1","state":"corrected","time":"2026-12-21T09:30:00Z"})"
     "\n"},
    {"profile installed",
     {"ProfileInstalled", {kTime}},
     "2026-12-21T09:30:00Z ProfileInstalled uuid=f7e15c3b-d937-4a3b-855b-2da42ca0c546\n",
     R"({"signal":"ProfileInstalled","uuid":"f7e15c3b-d937-4a3b-855b-2da42ca0c546","time":"2026-12-21T09:30:00Z"})"
     "\n"},
    {"enrollment state",
     {"EnrollmentStateChanged", {"enrolled"}},
     "2026-12-21T09:30:00Z EnrollmentStateChanged state=enrolled\n",
     R"({"signal":"EnrollmentStateChanged","state":"enrolled","time":"2026-12-21T09:30:00Z"})"
     "\n"},
    {"a signal this tool does not know, its texts escaped",
     {"Later\n", {"a\x1b", "b\""}},
     "2026-12-21T09:30:00Z Later\\n arg0=a\\x1b arg1=b\"\n",
     R"({"signal":"Later\n","arg0":"a\u001b","arg1":"b\"","time":"2026-12-21T09:30:00Z"})"
     "\n"},
    {"a known signal with arguments that do not fit",
     {"ProfileRemoved", {}},
     "2026-12-21T09:30:00Z ProfileRemoved\n",
     R"({"signal":"ProfileRemoved","time":"2026-12-21T09:30:00Z"})"
     "\n"},
};

class SignalLine : public ::testing::TestWithParam<SignalCase> {};

}  // namespace

TEST_P(SignalLine, IsOneLineOfTextOrOneJsonObject) {
    const int64_t when = 1797845400;  // 2026-12-21T09:30:00Z
    EXPECT_EQ(signalLine(GetParam().signal, when, false), GetParam().text);
    const std::string line = signalLine(GetParam().signal, when, true);
    EXPECT_EQ(line, GetParam().json);
    EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
}
INSTANTIATE_TEST_SUITE_P(, SignalLine, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return nimbalos::test::testName(info.param.name); });
