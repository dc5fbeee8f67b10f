/*
 * A status record holds the outcome of each payload of a profile, and these tests follow it from
 * its text form through ProfileStore's status.json up to StatusBook, which records outcomes and
 * tells an observer about changed states. The store takes a record only for a profile that is
 * already saved, so tests save first and write the status afterwards. The time parsing and expiry
 * rules are checked from tables, where 0 stands for no time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ProfileStatus.h"
#include "ProfileStore.h"
#include "StatusBook.h"
#include "StoreTestSupport.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using nimbalos::test::parseOrFail;
using nimbalos::test::StoreRoot;
using nimbalos::test::writeText;

namespace {

// Two extremes: a failed payload whose reason holds a tab, a control byte and quotes and whose
// file path has a blank, and one with empty text, zero times and no files.
ProfileStatusRecord sample() {
    ProfileStatusRecord record;
    record.payloads.push_back({"p1",
                               "wifi",
                               PayloadState::FAILED,
                               "cannot write /etc/x\t\x01: \"denied\"",
                               1766309400,
                               1766309460,
                               {{"/etc/a b", sha256Of("a b")}}});
    record.payloads.push_back({"p2", "restrictions", PayloadState::LOGGED_ONLY, "", 0, 0, {}});
    return record;
}

void expectSame(const ProfileStatusRecord& got, const ProfileStatusRecord& want) {
    // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(got.payloads.size(), want.payloads.size());
    for (size_t i = 0; i < want.payloads.size(); ++i) {
        const PayloadStatus& g = got.payloads[i];
        const PayloadStatus& w = want.payloads[i];
        EXPECT_EQ(g.uuid, w.uuid);
        EXPECT_EQ(g.type, w.type);
        EXPECT_EQ(g.state, w.state);
        EXPECT_EQ(g.reason, w.reason);
        EXPECT_EQ(g.appliedAt, w.appliedAt);
        EXPECT_EQ(g.verifiedAt, w.verifiedAt);
        EXPECT_EQ(g.files, w.files);
    }
}

}  // namespace

TEST(StatusRecord, TextReadsBackAndRefusesWhatIsNoRecord) {
    ProfileStatusRecord back;
    ASSERT_TRUE(parseStatusText(statusText(sample()), back));
    expectSame(back, sample());
    // Nothing at all, a wrong outer type, missing payloads, payloads that are no list, a time
    // given as text, a path given as a number, a hash that is too short, and a text that breaks
    // off.
    for (const char* bad :
         {"", "[]", "{}", "{\"payloads\":{}}", "{\"payloads\":[{\"appliedAt\":\"1\"}]}",
          "{\"payloads\":[{\"files\":[{\"path\":1}]}]}",
          "{\"payloads\":[{\"files\":[{\"path\":\"/etc/x\",\"sha256\":\"ab\"}]}]}", "{\"payloads\":[]"}) {
        // Filled beforehand to show that a refused text leaves the caller's record as it was.
        ProfileStatusRecord out = sample();
        EXPECT_FALSE(parseStatusText(bad, out)) << bad;
        expectSame(out, sample());
    }
    // A state word from a later version reads as unknown.
    ASSERT_TRUE(parseStatusText(R"({"payloads":[{"uuid":"p","state":"quarantined"}]})", back));
    EXPECT_EQ(back.payloads.at(0).state, PayloadState::UNKNOWN);
}

TEST(StatusRecord, StatesRankWorstLast) {
    // Only these three pairs are fixed here; the order of the other states among each other is
    // left open.
    EXPECT_LT(stateSeverity(PayloadState::APPLIED), stateSeverity(PayloadState::CORRECTED));
    EXPECT_LT(stateSeverity(PayloadState::UNKNOWN), stateSeverity(PayloadState::DRIFTED));
    EXPECT_LT(stateSeverity(PayloadState::CONFLICT), stateSeverity(PayloadState::FAILED));
    for (auto s : {PayloadState::UNKNOWN, PayloadState::APPLIED, PayloadState::FAILED, PayloadState::LOGGED_ONLY,
                   PayloadState::DRIFTED, PayloadState::CORRECTED, PayloadState::CONFLICT, PayloadState::SUPERSEDED}) {
        // For each state listed, the name it is stored under has to lead back to the same state.
        PayloadState back{};
        ASSERT_TRUE(stateFromName(stateName(s), back));
        EXPECT_EQ(back, s);
    }
}

TEST(StatusRecord, Rfc3339TimesBothWays) {
    // Zero means that the time is not known, so it gives an empty text and not the start of 1970.
    EXPECT_EQ(rfc3339(0), "");
    EXPECT_EQ(rfc3339(1766309400), "2025-12-21T09:30:00Z");
    // The offset is taken off the clock time: 10:30 at +01:00 and 04:00 at -05:30 are both 09:30
    // UTC. Fractions of a second are dropped, while a missing zone, a month 13 or trailing text is
    // refused.
    const struct {
        const char* text;
        bool ok;
        int64_t seconds;
    } kCases[] = {
        {"2025-12-21T09:30:00Z", true, 1766309400},
        {"2025-12-21T09:30:00.250Z", true, 1766309400},
        {"2025-12-21T10:30:00+01:00", true, 1766309400},
        {"2025-12-21T04:00:00-05:30", true, 1766309400},
        {"2025-12-21 09:30:00Z", false, 0},
        {"2025-12-21T09:30:00", false, 0},
        {"2025-13-21T09:30:00Z", false, 0},
        {"2025-12-21T09:30:00Zjunk", false, 0},
        {"soon", false, 0},
    };
    for (const auto& c : kCases) {
        int64_t got = 0;
        EXPECT_EQ(parseRfc3339(c.text, got), c.ok) << c.text;
        // A refused text leaves the output at its starting 0.
        EXPECT_EQ(got, c.ok ? c.seconds : 0) << c.text;
    }
}

TEST(StatusRecord, StoreKeepsItPrivateBesideTheProfileWithoutReadingTheProfileAgain) {
    StoreRoot root;
    ProfileStore store;
    store.load();
    ProfileStatusRecord none;
    // The write must fail, not create a directory S1 that holds a status and no profile.
    EXPECT_FALSE(store.writeStatus("S1", sample())) << "no record for a profile that is not stored";
    ASSERT_TRUE(store.save(parseOrFail("id: x\nuuid: S1\npayloads:\n  - {type: wifi, uuid: p1}\n")));
    EXPECT_FALSE(store.readStatus("S1", none)) << "a profile from before the record reads as having none";

    // The address is kept to show later that refresh() did not read the profile again because of
    // the new file beside it.
    const ParsedProfile* before = store.find("S1");
    ASSERT_TRUE(store.writeStatus("S1", sample()));
    struct stat st {};
    ASSERT_EQ(::stat(root.store("S1/status.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    store.refresh();
    EXPECT_EQ(store.find("S1"), before) << "a status write is no change of the profile";
    ProfileStatusRecord back;
    ASSERT_TRUE(store.readStatus("S1", back));
    expectSame(back, sample());

    writeText(root.store("S1/status.json"), "damaged");
    EXPECT_FALSE(store.readStatus("S1", back));
    store.remove("S1");
    EXPECT_FALSE(::stat(root.store("S1").c_str(), &st) == 0) << "the record goes with the profile";
}

TEST(StatusBook, RecordsOutcomesTellsEachChangeOnceAndWritesOnlyChanges) {
    StoreRoot root;
    ProfileStore store;
    store.load();
    ASSERT_TRUE(store.save(parseOrFail("id: x\nuuid: S2\npayloads:\n  - {type: wifi, uuid: w}\n")));
    // Declared before the book, since the observer writes into it by reference.
    std::vector<std::string> told;
    StatusBook book(store);
    book.setObserver([&](const std::string& profile, const std::string& payload, PayloadState state) {
        told.push_back(profile + "/" + payload + "=" + stateName(state));
    });
    EXPECT_TRUE(book.record("S2").payloads.empty());

    StepReport report;
    report.written = {{"/etc/NetworkManager/system-connections/w.nmconnection", sha256Of("w")}};
    book.recordApply("S2", store.find("S2")->payloads.at(0), PayloadState::APPLIED, report, 100);
    // The state is still APPLIED, so the observer hears nothing; the next call changes it to
    // DRIFTED and is told.
    book.recordVerified("S2", "w", PayloadState::APPLIED, "", 200);
    book.recordVerified("S2", "w", PayloadState::DRIFTED, "file changed", 300);
    EXPECT_EQ(told, (std::vector<std::string>{"S2/w=applied", "S2/w=drifted"}));

    ProfileStatusRecord kept;
    ASSERT_TRUE(store.readStatus("S2", kept));
    ASSERT_EQ(kept.payloads.size(), 1u);
    EXPECT_EQ(kept.payloads[0].type, "wifi");
    EXPECT_EQ(kept.payloads[0].state, PayloadState::DRIFTED);
    // The checks at 200 and 300 move only the verified time. The apply time and the file list stay
    // from recordApply, although recordVerified is given neither.
    EXPECT_EQ(kept.payloads[0].appliedAt, 100);
    EXPECT_EQ(kept.payloads[0].verifiedAt, 300);
    EXPECT_EQ(kept.payloads[0].files, report.written);

    // A second book has seen none of the calls above, so its answer comes from what the first one
    // stored.
    StatusBook restarted(store);
    EXPECT_EQ(restarted.record("S2").payloads.at(0).state, PayloadState::DRIFTED);
}

// A limit that cannot be used is ignored and the other one still counts: 'next week' with 60
// seconds gives 1000 + 60 = 1060. A lifetime needs a known install time and a positive length, and
// one whose sum would not fit in 64 bits gives no expiry. With both usable the smaller wins, so 10
// beats 1060.
TEST(StatusRecord, ExpiryIsTheEarlierOfTheFixedTimeAndTheInstallTimePlusItsLife) {
    const struct {
        const char* lifecycle;
        int64_t installedAt;
        int64_t expiry;
    } kCases[] = {
        {"{}", 1000, 0},
        {"{expires-after: 2}", 1000, 1002},
        {"{expires-after: 2}", 0, 0},
        {"{expires-after: -5}", 1000, 0},
        {"{expires-at: '2025-12-21T09:30:00Z'}", 1000, 1766309400},
        {"{expires-at: '2025-12-21T09:30:00Z', expires-after: 2}", 1000, 1002},
        {"{expires-at: '1970-01-01T00:00:10Z', expires-after: 60}", 1000, 10},
        {"{expires-at: 'next week', expires-after: 60}", 1000, 1060},
        {"{expires-after: 9223372036854775807}", 1000, 0},
        {"{expires-at: '9999-12-31T23:59:59Z'}", 1000, 253402300799},
    };
    for (const auto& c : kCases) {
        const ParsedProfile p = parseOrFail(std::string("id: x\nuuid: E\nlifecycle: ") + c.lifecycle + "\n");
        EXPECT_EQ(expiryTime(p, c.installedAt), c.expiry) << c.lifecycle;
    }
}
