// What GetProfileStatus shows for a profile: recorded states, the states
// ownership gives held-back payloads, the worst state and expiry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StatusView.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using nimbalos::test::caseName;
using nlohmann::json;

namespace {

constexpr int64_t kInstalledAt = 1798000000;  // 2026-12-23T04:26:40Z

// Each pair is a payload's type and then its uuid; the order of the pairs is the document order.
ParsedProfile profileWith(const std::string& uuid, const std::vector<std::pair<std::string, std::string>>& payloads) {
    ParsedProfile p;
    p.uuid = uuid;
    for (const auto& [type, payloadUuid] : payloads) {
        ParsedPayload payload;
        payload.type = type;
        payload.uuid = payloadUuid;
        p.payloads.push_back(payload);
    }
    return p;
}

// Leaves verifiedAt alone, which the state cases expect to see shown as an empty string.
PayloadStatus recorded(const std::string& uuid, PayloadState state, const std::string& reason = "") {
    PayloadStatus s;
    s.uuid = uuid;
    s.state = state;
    s.reason = reason;
    s.appliedAt = kInstalledAt;
    return s;
}

// The passcode setting wanted by profile A's payload "pw" and by others;
// `owner` indexes `claimants` (oldest first, A among them).
TargetOwnership::Targets passcodeWantedBy(const std::vector<std::string>& claimants, size_t owner) {
    // For {"L", "A", "N"} the claims carry the payloads pw-L, pw and pw-N; owner 0 then makes L
    // the holder, and A's "pw" is a later claim that lost.
    TargetOwnership::Wanted wanted;
    for (const std::string& profile : claimants)
        wanted.claims.push_back({profile, "passcode", profile == "A" ? "pw" : "pw-" + profile});
    wanted.owner = owner;
    return {{"passcode", wanted}};
}

// Parses with exceptions off: text that is no valid JSON comes back as a discarded value and fails
// the expectation, instead of ending the test with an exception. The installation time is fixed,
// and `now` equals it unless a case is about expiry.
json shown(const ParsedProfile& profile, const std::vector<PayloadStatus>& records,
           const TargetOwnership::Targets& targets, int64_t now = kInstalledAt) {
    ProfileStatusRecord record;
    record.payloads = records;
    const json parsed = json::parse(profileStatusJson(profile, record, targets, kInstalledAt, now), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded());
    return parsed;
}

// The rows below fill the members by position, so a new member belongs at the end or in every row.
struct StateCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> payloads;
    std::vector<PayloadStatus> records;
    TargetOwnership::Targets targets;
    const char* profileState;
    // Each payload's state and reason, in document order.
    std::vector<std::pair<const char*, const char*>> want;
};

// Position among the claims decides how a held-back payload reads. With A at 0 and the owner at 1,
// a newer profile took over and A is superseded; with A at 1 and the owner at 0, the older one
// kept its target and A is in conflict. In both cases ownership outranks the record, and a failed
// payload outranks logged-only and applied ones for the profile's state.
const StateCase kStateCases[] = {
    {"no payloads reads as applied", {}, {}, {}, "applied", {}},
    {"a payload without a record is unknown", {{"font", "f"}}, {}, {}, "unknown", {{"unknown", ""}}},
    {"the worst payload state is the profile's",
     {{"font", "f"}, {"cert", "c"}, {"dns", "d"}},
     {recorded("f", PayloadState::LOGGED_ONLY), recorded("c", PayloadState::FAILED, "openssl refused the file"),
      recorded("d", PayloadState::APPLIED)},
     {},
     "failed",
     {{"logged-only", ""}, {"failed", "openssl refused the file"}, {"applied", ""}}},
    {"a newer owner supersedes the payload whatever its record says",
     {{"passcode", "pw"}},
     {recorded("pw", PayloadState::APPLIED)},
     passcodeWantedBy({"A", "B"}, 1),
     "superseded",
     {{"superseded", "superseded by profile B"}}},
    {"an older owner that kept the target makes a conflict",
     {{"passcode", "pw"}},
     {},
     passcodeWantedBy({"L", "A", "N"}, 0),
     "conflict",
     {{"conflict", "target passcode is held by profile L"}}},
    {"the owner shows its record",
     {{"passcode", "pw"}},
     {recorded("pw", PayloadState::FAILED, "no file")},
     passcodeWantedBy({"A", "B"}, 0),
     "failed",
     {{"failed", "no file"}}},
};

class StatusStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(StatusStates, ShowRecordsAndOwnership) {
    const StateCase& c = GetParam();
    const json got = shown(profileWith("A", c.payloads), c.records, c.targets);
    EXPECT_EQ(got["uuid"], "A");
    EXPECT_EQ(got["state"], c.profileState) << got.dump();
    // Must stop the test on a mismatch, since the loop indexes the shown payloads by the expected
    // count.
    ASSERT_EQ(got["payloads"].size(), c.want.size()) << got.dump();
    for (size_t i = 0; i < c.want.size(); ++i) {
        const json& p = got["payloads"][i];
        EXPECT_EQ(p["uuid"], c.payloads[i].second);
        EXPECT_EQ(p["type"], c.payloads[i].first);
        EXPECT_EQ(p["state"], c.want[i].first) << p.dump();
        EXPECT_EQ(p["reason"], c.want[i].second) << p.dump();
        EXPECT_EQ(p["verifiedAt"], "");
    }
}

// GoogleTest takes no spaces in the name of a test, so the readable case names pass through
// caseName first.
INSTANTIATE_TEST_SUITE_P(, StatusStates, ::testing::ValuesIn(kStateCases),
                         [](const auto& info) { return caseName(info.param.name); });

// An empty expiresAt means no fixed time, and expiresAfter 0 means no limited life; a row may set
// either, both or none.
struct ExpiryCase {
    const char* name;
    const char* expiresAt;
    int64_t expiresAfter;
    int64_t now;
    bool expired;
    const char* shownAt;
};

// The life counts from the installation: 04:26:40 plus 2 s is 04:26:42, and the profile is expired
// from that very second on. 06:26:40+01:00 is 05:26:40Z, 3600 s after the installation. A life of
// 86400 s would end a day later, so the fixed time of 05:26:40Z wins.
const ExpiryCase kExpiryCases[] = {
    {"never", "", 0, kInstalledAt + 1000000, false, ""},
    {"before its life is over", "", 2, kInstalledAt + 1, false, "2026-12-23T04:26:42Z"},
    {"once its life is over", "", 2, kInstalledAt + 2, true, "2026-12-23T04:26:42Z"},
    {"at a fixed time with an offset", "2026-12-23T06:26:40+01:00", 0, kInstalledAt + 3600, true,
     "2026-12-23T05:26:40Z"},
    {"the earlier of the two", "2026-12-23T05:26:40Z", 86400, kInstalledAt, false, "2026-12-23T05:26:40Z"},
    {"an unreadable fixed time leaves the life", "next tuesday", 60, kInstalledAt + 60, true, "2026-12-23T04:27:40Z"},
};

class StatusExpiry : public ::testing::TestWithParam<ExpiryCase> {};

// The profile has no payloads and no records, so that expiry is decided by the lifecycle and the
// clock alone.
TEST_P(StatusExpiry, FollowsTheLifecycle) {
    const ExpiryCase& c = GetParam();
    ParsedProfile p = profileWith("E", {});
    p.lifecycle.expiresAt = c.expiresAt;
    p.lifecycle.expiresAfterSeconds = c.expiresAfter;
    const json got = shown(p, {}, {}, c.now);
    EXPECT_EQ(got["expired"], c.expired) << got.dump();
    EXPECT_EQ(got["expiresAt"], c.shownAt);
    EXPECT_EQ(got["installedAt"], "2026-12-23T04:26:40Z");
}

INSTANTIATE_TEST_SUITE_P(, StatusExpiry, ::testing::ValuesIn(kExpiryCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(StatusText, ReasonsOfAnyBytesMakeValidJsonAndUtf8) {
    // The last two bytes are not UTF-8, which spoils the whole text: each byte above ASCII turns
    // into "?", also the two of the valid é before them. Quotes, tab and control byte must survive
    // the way through JSON. The space after \x01 ends the escape, which would otherwise swallow
    // the hex digits c, a and f.
    const std::string reason = std::string("exit 1: \"bad\"\tline\x01 caf\xc3\xa9 ") + "\xff\xfe";
    const json got = shown(profileWith("R", {{"cert", "c"}}), {recorded("c", PayloadState::FAILED, reason)}, {});
    const std::string text = got["payloads"][0]["reason"];
    EXPECT_EQ(text, "exit 1: \"bad\"\tline\x01 caf?? ??");
    // A reason that is valid UTF-8 throughout keeps its é.
    const std::string valid = std::string("exit 1: caf\xc3\xa9");
    EXPECT_EQ(shown(profileWith("R", {{"cert", "c"}}), {recorded("c", PayloadState::FAILED, valid)},
                    {})["payloads"][0]["reason"],
              valid);
}

TEST(HeldBack, ListsEveryPayloadThatWantsATargetItDoesNotHold) {
    // The owner, A at index 1, is left out. L stands before it and is superseded; N stands after
    // it and is in conflict. The list keeps the order of the claims.
    const std::vector<HeldBack> held = heldBackPayloads(passcodeWantedBy({"L", "A", "N"}, 1));
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].profile, "L");
    EXPECT_EQ(held[0].payload, "pw-L");
    EXPECT_EQ(held[0].state, PayloadState::SUPERSEDED);
    EXPECT_EQ(held[0].reason, "superseded by profile A");
    EXPECT_EQ(held[1].profile, "N");
    EXPECT_EQ(held[1].state, PayloadState::CONFLICT);
    EXPECT_EQ(held[1].reason, "target passcode is held by profile A");
}

}  // namespace
