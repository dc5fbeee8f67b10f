#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "ProfileParser.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using nimbalos::test::LogCapture;

namespace {

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string text(const std::vector<uint8_t>& raw) { return {raw.begin(), raw.end()}; }

bool parseText(const std::string& yaml, ParsedProfile& out) { return ProfileParser().parse(bytes(yaml), out); }

std::string testName(const std::string& name) {
    std::string out;
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

void expectSamePayload(const ParsedPayload& got, const ParsedPayload& want) {
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.uuid, want.uuid);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.fields, want.fields);
    EXPECT_EQ(text(got.rawYaml), text(want.rawYaml));
}

void expectSameProfile(const ParsedProfile& got, const ParsedProfile& want) {
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.uuid, want.uuid);
    EXPECT_EQ(got.scope, want.scope);
    EXPECT_EQ(got.meta.name, want.meta.name);
    EXPECT_EQ(got.meta.description, want.meta.description);
    EXPECT_EQ(got.meta.organization, want.meta.organization);
    EXPECT_EQ(got.lifecycle.removal, want.lifecycle.removal);
    EXPECT_EQ(got.lifecycle.expiresAt, want.lifecycle.expiresAt);
    EXPECT_EQ(got.lifecycle.expiresAfterSeconds, want.lifecycle.expiresAfterSeconds);
    EXPECT_EQ(got.lifecycle.otaRefreshAfter, want.lifecycle.otaRefreshAfter);
    EXPECT_EQ(got.consentDefault, want.consentDefault);
    EXPECT_EQ(got.consentTranslations, want.consentTranslations);
    EXPECT_EQ(got.trustLevel, want.trustLevel);
    ASSERT_EQ(got.payloads.size(), want.payloads.size());
    for (size_t i = 0; i < got.payloads.size(); ++i) {
        SCOPED_TRACE("payload " + std::to_string(i));
        expectSamePayload(got.payloads[i], want.payloads[i]);
    }
}

ParsedPayload payload(const std::string& type, const std::string& uuid, const std::string& raw,
                      std::map<std::string, std::string> fields = {}) {
    ParsedPayload p;
    p.type = type;
    p.uuid = uuid;
    p.fields = std::move(fields);
    p.rawYaml = bytes(raw);
    return p;
}

}  // namespace

TEST(ParsedProfile, DefaultsAreThoseOfAnEmptyDocument) {
    const ParsedProfile p;
    EXPECT_EQ(p.version, 1);
    EXPECT_EQ(p.scope, "user");
    EXPECT_EQ(p.lifecycle.removal, "free");
    EXPECT_EQ(p.lifecycle.expiresAfterSeconds, 0);
    EXPECT_EQ(p.trustLevel, SignatureVerifier::UNSIGNED);
    EXPECT_TRUE(p.id.empty() && p.uuid.empty() && p.consentDefault.empty());
    EXPECT_TRUE(p.payloads.empty() && p.consentTranslations.empty());
}

// ---- whole documents -> the profile they become ----

struct ProfileCase {
    const char* name;
    std::string yaml;
    // Turns a default profile with id "p" and uuid "u" into the expected one.
    void (*expect)(ParsedProfile&);
};

const ProfileCase kProfileCases[] = {
    {"minimal document keeps every default", "id: p\nuuid: u\n", [](ParsedProfile&) {}},
    {"full document",
     R"(id: com.example.office
uuid: 6f1c2b3a-0000-4000-8000-000000000001
scope: system
version: 7
meta:
  name: Office
  description: "Two\nlines"
  organization: Example Ltd
lifecycle:
  removal: password
  expires-at: 2030-01-01T00:00:00Z
  expires-after: 86400
  ota-refresh-after: 7d
consent:
  default: de
  translations:
    en: Please accept
    de: Bitte zustimmen
payloads:
  - type: wifi
    id: w
    uuid: p1
    name: Office Wi-Fi
    ssid: Office
    hidden: false
)",
     [](ParsedProfile& p) {
         p.id = "com.example.office";
         p.uuid = "6f1c2b3a-0000-4000-8000-000000000001";
         p.scope = "system";
         p.meta = {"Office", "Two\nlines", "Example Ltd"};
         p.lifecycle = {"password", "2030-01-01T00:00:00Z", 86400, "7d"};
         p.consentDefault = "de";
         p.consentTranslations = {{"de", "Bitte zustimmen"}, {"en", "Please accept"}};
         ParsedPayload w =
             payload("wifi", "p1",
                     R"({"type":"wifi","id":"w","uuid":"p1","name":"Office Wi-Fi","ssid":"Office","hidden":"false"})",
                     {{"ssid", "\"Office\""}, {"hidden", "\"false\""}});
         w.id = "w";
         w.name = "Office Wi-Fi";
         p.payloads = {w};
     }},
    {"scope given as a mapping reads empty", "id: p\nuuid: u\nscope: {a: b}\n", [](ParsedProfile& p) { p.scope = ""; }},
    {"first of a repeated top-level key wins", "id: first\nuuid: u\nid: second\n",
     [](ParsedProfile& p) { p.id = "first"; }},
    {"consent with only translations defaults to en",
     "id: p\nuuid: u\nconsent:\n  translations:\n    fr: Oui\n    fr: Non\n    it: [a]\n",
     [](ParsedProfile& p) {
         p.consentDefault = "en";
         p.consentTranslations = {{"fr", "Non"}, {"it", ""}};
     }},
    {"consent translations that are not a mapping give none", "id: p\nuuid: u\nconsent:\n  translations: [x]\n",
     [](ParsedProfile& p) { p.consentDefault = "en"; }},
    {"meta as a scalar keeps its defaults", "id: p\nuuid: u\nmeta: hello\n", [](ParsedProfile&) {}},
    {"lifecycle without removal is free", "id: p\nuuid: u\nlifecycle:\n  expires-at: never\n",
     [](ParsedProfile& p) { p.lifecycle.expiresAt = "never"; }},
    {"payloads as a mapping give none", "id: p\nuuid: u\npayloads:\n  type: wifi\n  uuid: x\n", [](ParsedProfile&) {}},
    {"non-mapping payload items are dropped", "id: p\nuuid: u\npayloads: [wifi, [a], {type: t, uuid: x}]\n",
     [](ParsedProfile& p) { p.payloads = {payload("t", "x", R"({"type":"t","uuid":"x"})")}; }},
    {"repeated payload field: fields hold the last, rawYaml both",
     "id: p\nuuid: u\npayloads:\n  - {type: t, uuid: x, type: other, ssid: a, ssid: b}\n",
     [](ParsedProfile& p) {
         p.payloads = {
             payload("t", "x", R"({"type":"t","uuid":"x","type":"other","ssid":"a","ssid":"b"})", {{"ssid", "\"b\""}})};
     }},
    {"two wifi payloads and a repeated payload uuid are accepted",
     "id: p\nuuid: u\npayloads:\n  - {type: wifi, uuid: x}\n  - {type: wifi, uuid: x}\n",
     [](ParsedProfile& p) {
         p.payloads = {payload("wifi", "x", R"({"type":"wifi","uuid":"x"})"),
                       payload("wifi", "x", R"({"type":"wifi","uuid":"x"})")};
     }},
    {"only the first document of a stream is read", "id: p\nuuid: u\n---\n{{{ [ broken\n", [](ParsedProfile&) {}},
    {"an __END_SEQ__ item ends its sequence there",
     "id: p\nuuid: u\npayloads:\n  - {type: t, uuid: x, list: [a, __END_SEQ__, b], c: d}\n",
     [](ParsedProfile& p) {
         p.payloads = {payload("t", "x", R"({"type":"t","uuid":"x","list":["a"],"b":"__END_SEQ__","c":"d"})",
                               {{"list", R"(["a"])"}, {"b", "\"__END_SEQ__\""}, {"c", "\"d\""}})};
     }},
};

class ProfileDocuments : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileDocuments, BecomeTheExpectedProfile) {
    const ProfileCase& c = GetParam();
    ParsedProfile want;
    want.id = "p";
    want.uuid = "u";
    c.expect(want);
    ParsedProfile got;
    LogCapture log;
    ASSERT_TRUE(parseText(c.yaml, got)) << log.dump();
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    expectSameProfile(got, want);
}

INSTANTIATE_TEST_SUITE_P(, ProfileDocuments, ::testing::ValuesIn(kProfileCases),
                         [](const auto& info) { return testName(info.param.name); });

// ---- one payload value -> the exact text stored in `fields` ----

struct FieldCase {
    const char* name;
    // Lines of one payload mapping, indented by four blanks.
    std::string entries;
    const char* key;
    std::string want;
};

const FieldCase kFieldCases[] = {
    {"plain scalar", "    ssid: Office\n", "ssid", "\"Office\""},
    {"number stays text", "    port: 8080\n", "port", "\"8080\""},
    {"boolean stays text", "    hidden: true\n", "hidden", "\"true\""},
    {"null stays text", "    proxy: ~\n", "proxy", "\"~\""},
    {"tag is ignored", "    port: !!int 42\n", "port", "\"42\""},
    {"empty value", "    note:\n", "note", "\"\""},
    {"empty quoted value", "    note: ''\n", "note", "\"\""},
    {"double quote escaped", "    note: 'say \"hi\"'\n", "note", "\"say \\\"hi\\\"\""},
    {"backslash escaped", "    path: 'C:\\dir\\x'\n", "path", "\"C:\\\\dir\\\\x\""},
    {"line feed escaped", "    note: \"a\\nb\"\n", "note", "\"a\\nb\""},
    {"literal block keeps its line feeds", "    note: |\n      one\n      two\n", "note", "\"one\\ntwo\\n\""},
    {"folded block", "    note: >\n      one\n      two\n", "note", "\"one two\\n\""},
    {"tab is escaped", "    note: \"a\\tb\"\n", "note", R"("a\tb")"},
    {"carriage return is escaped", "    note: \"a\\rb\"\n", "note", R"("a\rb")"},
    {"backspace and form feed are escaped", "    note: \"a\\bb\\fc\"\n", "note", R"("a\bb\fc")"},
    {"other control bytes are escaped by number", "    note: \"a\\x01\\eb\\x1f\"\n", "note",
     R"("a\u0001\u001bb\u001f")"},
    {"multi-byte UTF-8 copied", "    ssid: Caf\xc3\xa9 \xe2\x98\x95 \xe6\x97\xa5\xf0\x9f\x98\x80\n", "ssid",
     "\"Caf\xc3\xa9 \xe2\x98\x95 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
    {"unicode escape becomes UTF-8", "    ssid: \"\\u00e9\\U0001F600\"\n", "ssid", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
    {"text ends at a zero byte", "    ssid: \"ab\\0cd\"\n", "ssid", "\"ab\""},
    {"flow list", "    dns: [1.1.1.1, 9.9.9.9]\n", "dns", R"(["1.1.1.1","9.9.9.9"])"},
    {"block list", "    dns:\n      - a\n      - \"b c\"\n", "dns", R"(["a","b c"])"},
    {"empty list", "    dns: []\n", "dns", "[]"},
    {"nested mapping", "    proxy: {host: proxy, port: 80}\n", "proxy", R"({"host":"proxy","port":"80"})"},
    {"empty mapping", "    proxy: {}\n", "proxy", "{}"},
    {"list of mappings", "    rules:\n      - {port: 22, proto: tcp}\n      - {}\n", "rules",
     R"([{"port":"22","proto":"tcp"},{}])"},
    {"mapping of lists", "    m:\n      a: [x, [y, []]]\n      b: {c: {d: e}}\n", "m",
     R"({"a":["x",["y",[]]],"b":{"c":{"d":"e"}}})"},
    {"nested duplicate keys all written", "    m: {a: 1, a: 2}\n", "m", R"({"a":"1","a":"2"})"},
    {"nested key gets the same escapes", "    m: {\"k\\\"\\\\\\n\\t\": v}\n", "m", R"({"k\"\\\n\t":"v"})"},
    {"collection key becomes the empty key", "    m: {? [a, b] : v}\n", "m", R"({"":"v"})"},
    {"alias reads as empty text", "    a: &anchor hello\n    b: *anchor\n", "b", "\"\""},
    {"anchored node reads normally", "    a: &anchor hello\n    b: *anchor\n", "a", "\"hello\""},
    {"alias of a collection reads as empty text", "    a: &m {k: [v]}\n    b: *m\n", "b", "\"\""},
    {"markers as values are text", "    a: __END_SEQ__\n    b: [__END_MAP__]\n", "b", R"(["__END_MAP__"])"},
    {"reserved keys are not fields", "    ssid: x\n", "type", ""},
};

class FieldRendering : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldRendering, RendersAsCompactJson) {
    const FieldCase& c = GetParam();
    const std::string yaml = "id: p\nuuid: u\npayloads:\n  - type: t\n    uuid: x\n" + c.entries;
    ParsedProfile got;
    ASSERT_TRUE(parseText(yaml, got));
    ASSERT_EQ(got.payloads.size(), 1u);
    const auto& fields = got.payloads[0].fields;
    const auto it = fields.find(c.key);
    if (c.want.empty()) {
        EXPECT_EQ(it, fields.end());
        return;
    }
    ASSERT_NE(it, fields.end());
    EXPECT_EQ(it->second, c.want);
    // The whole-payload rendering carries the same text.
    EXPECT_NE(text(got.payloads[0].rawYaml).find("\"" + std::string(c.key) + "\":" + c.want), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, FieldRendering, ::testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST(FieldText, ExamplesHaveTheirExactLengths) {
    ParsedProfile got;
    ASSERT_TRUE(
        parseText("id: p\nuuid: u\npayloads:\n  - {type: t, uuid: x, dns: [1.1.1.1, 9.9.9.9], "
                  "proxy: {host: proxy, port: 80}, port: 8080}\n",
                  got));
    EXPECT_EQ(got.payloads[0].fields.at("dns").size(), 21u);
    EXPECT_EQ(got.payloads[0].fields.at("proxy").size(), 28u);
    EXPECT_EQ(got.payloads[0].fields.at("port").size(), 6u);
}

// ---- lifecycle.expires-after ----

struct ExpiryCase {
    const char* name;
    const char* value;
    int64_t want;
};

const ExpiryCase kExpiryCases[] = {
    {"plain number", "3600", 3600},
    {"trailing text ignored", "3600s", 3600},
    {"word", "soon", 0},
    {"negative", "-5", -5},
    {"plus sign and blanks", "' +7 days'", 7},
    {"largest value", "9223372036854775807", INT64_MAX},
    {"smallest value", "-9223372036854775808", INT64_MIN},
    {"one past the largest", "9223372036854775808", 0},
    {"25 digits", "1234567890123456789012345", 0},
    {"hexadecimal is not read", "0x10", 0},
    {"empty", "''", 0},
    {"a list", "[1]", 0},
};

class ExpiresAfter : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiresAfter, ConvertsLikeStrtoll) {
    ParsedProfile got;
    LogCapture log;
    ASSERT_TRUE(parseText(std::string("id: p\nuuid: u\nlifecycle:\n  expires-after: ") + GetParam().value + "\n", got));
    EXPECT_EQ(got.lifecycle.expiresAfterSeconds, GetParam().want);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, ExpiresAfter, ::testing::ValuesIn(kExpiryCases),
                         [](const auto& info) { return testName(info.param.name); });

// ---- documents that are refused, and the line that says why ----

struct BadCase {
    const char* name;
    std::string yaml;
    const char* line;
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const char kRootNotMapping[] = "[ProfileParser] root document is not a YAML mapping";
const char kNoId[] = "[ProfileParser] profile missing required field 'id'";
const char kNoUuid[] = "[ProfileParser] profile missing required field 'uuid'";
const char kSyntax[] = "[ProfileParser] YAML syntax error at line ";
const char kTooDeep[] = "[ProfileParser] document nested deeper than 64 levels";
const char kOpenAtEnd[] = "[ProfileParser] document ends inside an open sequence or mapping";

const BadCase kBadCases[] = {
    {"empty input", "", kRootNotMapping},
    {"only blanks and comments", "  \n# nothing here\n\n", kRootNotMapping},
    {"bare scalar", "hello", kRootNotMapping},
    {"root is a list", "- id: p\n- uuid: u\n", kRootNotMapping},
    {"root is an alias", "*a", kRootNotMapping},
    {"id missing", "uuid: u\n", kNoId},
    {"id empty", "id: ''\nuuid: u\n", kNoId},
    {"id is a mapping", "id: {a: b}\nuuid: u\n", kNoId},
    {"id is a list", "id: [a]\nuuid: u\n", kNoId},
    {"id is an alias", "x: &a p\nid: *a\nuuid: u\n", kNoId},
    {"uuid missing", "id: p\n", kNoUuid},
    {"uuid empty", "id: p\nuuid:\n", kNoUuid},
    {"uuid is a list", "id: p\nuuid: [u]\n", kNoUuid},
    {"second passcode", "id: p\nuuid: u\npayloads:\n  - {type: passcode, uuid: a}\n  - {type: passcode, uuid: b}\n",
     "[ProfileParser] only one 'passcode' payload allowed per profile"},
    {"first offending type of the list is named",
     "id: p\nuuid: u\npayloads:\n  - {type: kiosk, uuid: a}\n  - {type: kiosk, uuid: b}\n"
     "  - {type: mdm, uuid: c}\n  - {type: mdm, uuid: d}\n",
     "[ProfileParser] only one 'mdm' payload allowed per profile"},
    {"second setup-assistant",
     "id: p\nuuid: u\npayloads: [{type: setup-assistant, uuid: a}, {type: setup-assistant, uuid: b}]\n",
     "[ProfileParser] only one 'setup-assistant' payload allowed per profile"},
    {"truncated flow list", "id: p\nuuid: u\ndns: [1.1.1.1, 9.9", kSyntax},
    {"truncated flow mapping", "{id: p, uuid: u", kSyntax},
    {"truncated quoted text", "id: p\nuuid: \"abc", kSyntax},
    {"bad indentation", "id: p\n  uuid: u\n bad: x\n", kSyntax},
    {"tab indentation", "id: p\npayloads:\n\t- a\n", kSyntax},
    {"binary junk", std::string("\x01\x02\x03\x80\xff junk", 10), kSyntax},
    {"invalid UTF-8", "id: p\nuuid: \xc3\x28\n", kSyntax},
    {"zero byte", std::string("id: p\0uuid: u\n", 14), kSyntax},
    {"undefined directive version", "%YAML 3.0\n--- {id: p, uuid: u}\n", kSyntax},
    {"an __END_MAP__ key ends the root before its uuid", "id: p\n__END_MAP__: x\nuuid: u\n", kNoUuid},
    {"sequence ended early at the end of the document", "id: p\nuuid: u\nlist: [x, __END_SEQ__]\n", kOpenAtEnd},
    {"64 levels are refused", "id: p\nuuid: u\nx: " + nested(64) + "\n", kTooDeep},
    {"deep payload value", "id: p\nuuid: u\npayloads:\n  - {type: t, uuid: x, v: " + nested(62) + "}\n", kTooDeep},
    {"a million open brackets", "id: p\nuuid: u\nx: " + std::string(1000000, '['), kTooDeep},
    {"deep block mappings",
     [] {
         std::string y = "id: p\nuuid: u\n";
         for (int i = 0; i < 70; ++i) y += std::string(i, ' ') + "k:\n";
         return y;
     }(),
     kTooDeep},
};

class BadDocuments : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDocuments, AreRefusedWithTheirLine) {
    const BadCase& c = GetParam();
    ParsedProfile got;
    LogCapture log;
    EXPECT_FALSE(parseText(c.yaml, got));
    EXPECT_TRUE(log.contains(c.line, LOG_ERR)) << log.dump();
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, BadDocuments, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return testName(info.param.name); });

// Whether a uuid can name a folder is the store's rule, not the document's.
TEST(ProfileParser, UuidsThatNameNoFolderAreTheStoresToRefuse) {
    for (const char* uuid : {"../evil", "..", ".", "a/b"}) {
        ParsedProfile got;
        LogCapture log;
        EXPECT_TRUE(parseText(std::string("id: p\nuuid: '") + uuid + "'\n", got)) << uuid;
        EXPECT_EQ(got.uuid, uuid);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

TEST(ProfileParser, SixtyFourLevelsAreAccepted) {
    ParsedProfile got;
    ASSERT_TRUE(parseText("id: p\nuuid: u\npayloads:\n  - {type: t, uuid: x, v: " + nested(61) + "}\n", got));
    EXPECT_EQ(got.payloads[0].fields.at("v"), nested(61));
}

TEST(ProfileParser, SyntaxErrorNamesItsPosition) {
    ParsedProfile got;
    LogCapture log;
    EXPECT_FALSE(parseText("id: p\nuuid: u\nx: [a,\n", got));
    EXPECT_TRUE(log.contains("[ProfileParser] YAML syntax error at line 4, column 1: ", LOG_ERR)) << log.dump();
}

TEST(ProfileParser, PayloadWithoutTypeOrUuidIsDroppedWithAWarning) {
    const std::string yaml =
        "id: p\nuuid: u\npayloads:\n  - {type: wifi}\n  - {uuid: a}\n  - {type: '', uuid: b}\n"
        "  - {type: [x], uuid: c}\n  - {type: dns, uuid: d}\n";
    ParsedProfile got;
    LogCapture log;
    ASSERT_TRUE(parseText(yaml, got));
    ASSERT_EQ(got.payloads.size(), 1u);
    EXPECT_EQ(got.payloads[0].type, "dns");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u) << log.dump();
    for (const auto& [priority, line] : lines) {
        EXPECT_EQ(priority, LOG_WARNING);
        EXPECT_EQ(line, "[ProfileParser] payload missing 'type' or 'uuid' \xe2\x80\x94 skipping");
    }
}

TEST(ProfileParser, ProfileWhosePayloadsAreAllDroppedIsAccepted) {
    ParsedProfile got;
    LogCapture log;
    ASSERT_TRUE(parseText("id: p\nuuid: u\npayloads:\n  - {type: wifi}\n", got));
    EXPECT_TRUE(got.payloads.empty());
    EXPECT_TRUE(log.contains("payload missing", LOG_WARNING));
}

TEST(ProfileParser, AliasesNeverExpand) {
    // Each level would multiply the text by ten if aliases were followed.
    std::string yaml = "id: p\nuuid: u\npayloads:\n  - type: t\n    uuid: x\n    l0: &l0 [lol, lol]\n";
    for (int i = 1; i < 30; ++i) {
        yaml += "    l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) yaml += (j ? ", *l" : "*l") + std::to_string(i - 1);
        yaml += "]\n";
    }
    ParsedProfile got;
    ASSERT_TRUE(parseText(yaml, got));
    EXPECT_EQ(got.payloads[0].fields.at("l29"), R"(["","","","","","","","","",""])");
}

TEST(ProfileParser, ReusedParserKeepsNoState) {
    const ProfileParser parser;
    ParsedProfile bad;
    EXPECT_FALSE(parser.parse(bytes("x: [a,"), bad));
    ParsedProfile good;
    ASSERT_TRUE(parser.parse(bytes("id: p\nuuid: u\n"), good));
    EXPECT_EQ(good.id, "p");
}
