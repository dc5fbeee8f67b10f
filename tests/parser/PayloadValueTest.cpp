#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PayloadValue.h"
#include "ProfileParser.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using nimbalos::test::caseName;
using nimbalos::test::payloadFromYaml;

namespace {

// The tree of one payload given as the inside of a flow mapping.
Value tree(const std::string& entries) { return payloadFromYaml("{type: t, uuid: u, " + entries + "}").tree; }

struct ScalarCase {
    const char* name;
    std::string entries;
    const char* want;
};
const ScalarCase kScalarCases[] = {
    {"plain text", "k: abc", "abc"},
    {"number stays text", "k: 8080", "8080"},
    {"empty value is empty, not the default", "k: ''", ""},
    {"absent key gives the default", "other: x", "DEF"},
    {"mapping reads as empty", "k: {a: b}", ""},
    {"list reads as empty", "k: [a]", ""},
    {"repeated key keeps the last, as the fields do", "k: one, k: two", "two"},
    {"quote, backslash and line break as written", "k: \"a\\\"b\\\\c\\nd\"", "a\"b\\c\nd"},
    {"alias reads as empty", "a: &x v, k: *x", ""},
    {"end marker text is ordinary text", "k: __END_MAP__", "__END_MAP__"},
    {"a member of a nested mapping is not the payload's", "m: {k: inner}", "DEF"},
};

class ScalarReading : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarReading, GivesTheTextTheDocumentWrote) {
    EXPECT_EQ(scalarOf(tree(GetParam().entries), "k", "DEF"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(, ScalarReading, ::testing::ValuesIn(kScalarCases),
                         [](const auto& info) { return caseName(info.param.name); });

struct BoolCase {
    const char* entries;
    bool def;
    bool want;
};
const BoolCase kBoolCases[] = {
    {"k: 'true'", false, true}, {"k: '1'", false, true},     {"k: TRUE", true, false},
    {"k: True", true, false},   {"k: yes", true, false},     {"k: '2'", true, false},
    {"k: '0'", true, false},    {"k: 'false'", true, false}, {"k: {a: 'true'}", true, false},
    {"k: [true]", true, false}, {"x: y", true, true},        {"x: y", false, false},
    {"k: ''", true, true},      {"k: ''", false, false},     {"k: false, k: true", false, true},
};

class BoolReading : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolReading, IsTrueOnlyForTrueAndOne) {
    EXPECT_EQ(boolOf(tree(GetParam().entries), "k", GetParam().def), GetParam().want) << GetParam().entries;
}

INSTANTIATE_TEST_SUITE_P(, BoolReading, ::testing::ValuesIn(kBoolCases));

struct ListCase {
    const char* name;
    std::string entries;
    std::vector<std::string> want;
};
const ListCase kListCases[] = {
    {"list of texts", "k: [a, 'b c', '']", {"a", "b c", ""}},
    {"one text is one item", "k: a", {"a"}},
    {"empty list", "k: []", {}},
    {"absent key", "x: [a]", {}},
    {"mapping gives nothing", "k: {a: b}", {}},
    {"a list holding a list gives nothing", "k: [a, [b]]", {}},
    {"a list holding a mapping gives nothing", "k: [a, {b: c}]", {}},
    {"end marker text is an ordinary item", "k: [a, __END_SEQ__, b]", {"a", "__END_SEQ__", "b"}},
};

class ListReading : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListReading, GivesTheTextsOfTheList) { EXPECT_EQ(listOf(tree(GetParam().entries), "k"), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(, ListReading, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(MapReading, GivesTheMappingOrAnEmptyOne) {
    const Value payload = tree("m: {a: '1', b: [x]}, s: text, l: [a]");
    const Value& m = mapOf(payload, "m");
    ASSERT_EQ(m.kind, Value::MAP);
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_EQ(scalarOf(m, "a"), "1");
    EXPECT_EQ(listOf(m, "b"), std::vector<std::string>{"x"});
    for (const char* key : {"s", "l", "absent"}) {
        EXPECT_EQ(mapOf(payload, key).kind, Value::MAP) << key;
        EXPECT_TRUE(mapOf(payload, key).entries.empty()) << key;
    }
    EXPECT_TRUE(has(payload, "l"));
    EXPECT_FALSE(has(payload, "absent"));
    EXPECT_FALSE(has(m, "m"));
}

// The parser reads a payload's own keys from their first entry, the handlers
// read fields from their last: both as before the tree existed.
TEST(RepeatedKeys, FirstForThePayloadsOwnKeysLastForFields) {
    const ParsedPayload p = payloadFromYaml("{type: a, uuid: u1, type: b, uuid: u2, k: one, k: two}");
    EXPECT_EQ(p.type, "a");
    EXPECT_EQ(p.uuid, "u1");
    EXPECT_EQ(firstText(p.tree, "uuid"), "u1");
    EXPECT_EQ(p.tree.find("uuid")->text, "u2");
    EXPECT_EQ(p.tree.first("k")->text, "one");
    EXPECT_EQ(scalarOf(p.tree, "k"), "two");
    EXPECT_EQ(p.fields.at("k"), "\"two\"");
    EXPECT_EQ(p.tree.entries.size(), 6u);
}

}  // namespace
