/*
 * Saves parsed profiles with one ProfileStore, loads them with a second one over the same
 * temporary root, and demands that the copy equals what the parser produced. Hard YAML cases, odd
 * headers, an empty profile and the example files all take that path through expectRoundTrip,
 * which strips the removal password from the expected side before comparing. The last two tests
 * use a single store: one searches the stored files for the password, the other saves a payload
 * built by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ProfileStore.h"
#include "StoreTestSupport.h"

using namespace nimbalos::profile;
using nimbalos::test::StoreRoot;

namespace {

// Test names given to gtest may hold only letters, digits and underscores, so "long key" becomes
// "long_key". Two case names that differ only in punctuation would collide. The cast matters
// because isalnum is undefined for negative char values.
std::string testName(const std::string& name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// What a stored profile reads back as: the parsed one less the removal
// password, which exists only as its hash. (Test documents give it once.)
ParsedProfile withoutRemovalPassword(ParsedProfile p) {
    // The profile was passed by value, so editing payloads in place leaves the caller's parsed
    // copy intact.
    for (ParsedPayload& payload : p.payloads) {
        auto it = payload.fields.find("password");
        if (payload.type != "removal-password" || it == payload.fields.end()) continue;
        std::string raw(payload.rawYaml.begin(), payload.rawYaml.end());
        // The field value is already JSON text, quotes included, so it can be joined to the key as
        // it stands and matched in the raw text.
        const std::string entry = "\"password\":" + it->second;
        // One neighbouring comma has to go with the entry to keep the JSON valid:
        // {"type":"t","password":"p"} becomes {"type":"t"}. The comma before is tried first; when
        // the password is the first key, the one after it is taken. If neither matches, the
        // expectation fails and the raw text stays unchanged.
        size_t at = raw.find("," + entry);
        if (at == std::string::npos) at = raw.find(entry + ",");
        EXPECT_NE(at, std::string::npos) << raw;
        // The extra one is the comma, which sits at either end of the match.
        if (at != std::string::npos) raw.erase(at, entry.size() + 1);
        payload.rawYaml.assign(raw.begin(), raw.end());
        payload.fields.erase(it);
    }
    return p;
}

// Parse, save, restart, load: the copy must equal what the parser produced.
void expectRoundTrip(const std::string& yaml) {
    // Has to exist before any store is made, and outlives both of them, so that saving and loading
    // work under the same temporary root.
    StoreRoot root;
    ParsedProfile parsed = nimbalos::test::parseOrFail(yaml);
    // Set by hand so that the final comparison also shows the trust level surviving the save.
    parsed.trustLevel = SignatureVerifier::TRUSTED;
    {
        // The inner scope ends this store before the next one starts, so nothing held in its
        // memory can reach the loaded copy.
        ProfileStore store;
        store.load();
        // A failed ASSERT returns from this helper only; a caller that loops, such as the examples
        // test, carries on with its next document.
        ASSERT_TRUE(store.save(parsed));
    }
    // Read only to be shown beside a later failure; the stored text itself is not compared here.
    const std::string stored = nimbalos::test::readText(root.store(parsed.uuid + "/payloads.yml"));
    SCOPED_TRACE("stored payloads:\n" + stored);
    // Installed before the second store is made, so that messages from its start and from the load
    // are both caught.
    nimbalos::test::LogCapture log;
    ProfileStore fresh;
    fresh.load();
    ParsedProfile got;
    ASSERT_TRUE(fresh.load(parsed.uuid, got));
    EXPECT_FALSE(log.contains("unreadable")) << log.dump();
    nimbalos::test::expectStoredCopy(got, withoutRemovalPassword(parsed));
}

// The keys land in the middle of a larger document, so wrong indentation would change its
// structure instead of adding to the wifi payload.
struct NastyCase {
    const char* name;
    const char* payloadKeys;  // extra keys of one wifi payload, as YAML lines indented by four
};
// No expected values are listed, because the parser's own result is the reference. Mind the two
// levels of escaping: "a\\tb" hands YAML a backslash escape to decode, while "a\tb" puts a real
// tab byte into the document.
const NastyCase kNasty[] = {
    {"control characters", "    c: \"\\x01\\x02\\x1b\\x7f\\u0080\\u009f end\"\n"},
    {"tabs and carriage returns", "    t: \"a\\tb\\r\\nc\"\n    raw: a\tb\n"},
    {"quotes and backslashes", "    q: 'it''s \"quoted\" \\back\\slash\\'\n    d: \"\\\"\\\\\"\n"},
    {"utf8", "    u: \"B\xc3\xbcro \xe2\x80\x93 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80\"\n"},
    {"unicode breaks and specials", "    b: \"\\u2028\\u2029\\x85\\ufeff\\ufffe\\uffff\\U0010FFFF\"\n"},
    {"empty values", "    e1: \"\"\n    e2:\n    e3: ''\n    e4: ~\n"},
    {"blanks and line breaks", "    s: \"   \"\n    n: \"\\n\\nlead and trail\\n\\n\"\n    sp: \" a  b \"\n"},
    {"long text",
     "    l: \""
     "word word word word word word word word word word word word word word word word word word "
     "word word word word word word word word word word word word word word word word  two  blanks \"\n"},
    {"nested lists and maps",
     "    m: {a: [1, [2, [3, {b: [], c: {}}]]], d: {e: {f: [x, '', {g: h}]}}}\n    emptyList: []\n    emptyMap: {}\n"},
    {"block collections", "    list:\n      - one\n      - two: 2\n        three: [3]\n      -\n        - deep\n"},
    {"indicator keys",
     "    \"- x\": 1\n    \"? q\": 2\n    \": c\": 3\n    \"#h\": 4\n    \"&a\": 5\n    \"*b\": 6\n    \"!t\": 7\n"
     "    \"|\": 8\n    \">\": 9\n    \"%\": 10\n    \"@\": 11\n    \"`\": 12\n    \"[\": 13\n    \"{\": 14\n"
     "    \"---\": 15\n    \"...\": 16\n    \"\": 17\n    \" lead\": 18\n    \"trail \": 19\n    \"a: b\": 20\n"
     "    \"multi\\nline\": 21\n    \"q\\\"k\\\\\": 22\n"},
    {"long key",
     "    \""
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\": v\n"},
    {"marker texts", "    v: __END_MAP__\n    __END_SEQ__: [__END_MAP__, x]\n"},
    {"numbers and words stay text", "    n: [0x1F, 1e3, -0, .inf, true, False, null, ~, 08]\n"},
    {"duplicate keys", "    dup: first\n    dup: second\n"},
    {"anchors and aliases", "    anchored: &a [x, y]\n    alias: *a\n"},
    {"complex key", "    ? [a, b]\n    : v\n"},
    {"nul escape", "    z: \"a\\0b\"\n"},
    {"yaml escapes", "    y: \"\\a\\b\\v\\f\\e\\ \\_\\N\\L\\P\\/\"\n"},
};

class NastyRoundTrip : public ::testing::TestWithParam<NastyCase> {};

// The case's keys follow the common headers of the first payload. The vpn payload after them shows
// that odd content does not run over into its neighbour.
TEST_P(NastyRoundTrip, PayloadsReadBackByteIdentical) {
    expectRoundTrip(std::string("id: com.example.nasty\nuuid: N1\npayloads:\n  - type: wifi\n    uuid: w1\n"
                                "    id: pid\n    name: \"na\\tme\"\n") +
                    GetParam().payloadKeys + "  - {type: vpn, uuid: v1}\n");
}

// The lambda turns each case's name into the test's suffix, so a failure names the case instead of
// its index.
INSTANTIATE_TEST_SUITE_P(, NastyRoundTrip, ::testing::ValuesIn(kNasty),
                         [](const auto& info) { return testName(info.param.name); });

// The first payload gives type twice and puts a line break, a quote and a control character into
// its headers; the second has a uuid of one blank. Whichever type the parser picks, the stored
// copy must agree with it.
TEST(StoreRoundTrip, NastyPayloadHeadersAndDuplicatedHeaderKeys) {
    expectRoundTrip(
        "id: x\nuuid: N2\npayloads:\n"
        "  - {type: \"wi\\nfi\", uuid: \"u\\\"1\", id: \"\\x01\", name: \"'\", type: again, extra: e}\n"
        "  - {type: cert, uuid: ' '}\n");
}

// Leaves out the payloads key altogether, so the store has to write and read back an empty list.
TEST(StoreRoundTrip, NoPayloadsAtAll) { expectRoundTrip("id: x\nuuid: N3\n"); }

// A missing directory makes the iterator throw, which fails the test too.
TEST(StoreRoundTrip, EveryExampleProfile) {
    const std::filesystem::path dir = nimbalos::test::sourceDir() + "/examples";
    int seen = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().extension() != ".yml") continue;
        // Names the example in failures that are reported from inside the shared helper.
        SCOPED_TRACE(std::filesystem::relative(e.path(), dir).string());
        expectRoundTrip(nimbalos::test::readText(e.path().string()));
        ++seen;
    }
    // Guards against passing without having tested anything, for instance when the source
    // directory is wrong.
    EXPECT_GE(seen, 20) << "examples under " << dir;
}

TEST(StoreRoundTrip, StoredFilesNeverHoldTheRemovalPassword) {
    StoreRoot root;
    const std::string secret = "Un1que-Removal-Secret";
    ParsedProfile p = nimbalos::test::parseOrFail(
        "id: x\nuuid: S1\nlifecycle: {removal: password}\npayloads:\n"
        "  - {type: removal-password, uuid: r1, name: keep, password: \"" +
        secret +
        "\", hint: h}\n"
        "  - {type: wifi, uuid: w1, ssid: office}\n");
    ProfileStore store;
    store.load();
    ASSERT_TRUE(store.save(p));
    // Goes through every entry of the profile's directory, so a file added to the format later is
    // searched as well.
    for (const std::string& f : nimbalos::test::listDir(root.store("S1"))) {
        const std::string text = nimbalos::test::readText(root.store("S1/" + f));
        EXPECT_EQ(text.find(secret), std::string::npos) << f << ":\n" << text;
        // The key must be gone too, not just its value.
        EXPECT_EQ(text.find("\"password\""), std::string::npos) << f << ":\n" << text;
    }
    ParsedProfile got;
    ASSERT_TRUE(store.load("S1", got));
    ASSERT_EQ(got.payloads.size(), 2u);
    // Only the password is dropped from the payload: hint stays, as JSON text with its quotes, and
    // name is kept outside the fields map.
    EXPECT_EQ(got.payloads[0].fields, (std::map<std::string, std::string>{{"hint", "\"h\""}}));
    EXPECT_EQ(got.payloads[0].name, "keep");
    // Though the text is nowhere in the files, the password must still be accepted.
    EXPECT_TRUE(store.checkRemovalPassword("S1", secret));
}

// The payload here has neither raw text nor a tree, only the fields map, so the store has to save
// from the map alone.
TEST(StoreRoundTrip, PayloadsMadeOutsideTheParserKeepTheirFields) {
    StoreRoot root;
    ParsedProfile p;
    p.id = "x";
    p.uuid = "H1";
    ParsedPayload mdm;
    mdm.type = "mdm";
    mdm.uuid = "m1";
    // Values must be JSON text, as the parser would leave them: a string carries its own quotes, a
    // list its brackets.
    mdm.fields = {{"url", "\"https://mdm.example\""}, {"list", "[\"a\",{\"b\":\"c\"}]"}};
    p.payloads.push_back(mdm);
    ProfileStore store;
    store.load();
    ASSERT_TRUE(store.save(p));
    ParsedProfile got;
    ASSERT_TRUE(store.load("H1", got));
    ASSERT_EQ(got.payloads.size(), 1u);
    EXPECT_EQ(got.payloads[0].type, "mdm");
    EXPECT_EQ(got.payloads[0].uuid, "m1");
    EXPECT_EQ(got.payloads[0].fields, mdm.fields);
}

}  // namespace
