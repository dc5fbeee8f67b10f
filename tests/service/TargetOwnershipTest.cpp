// The ownership rules on a real store in a throw-away root: which handler
// work an install, a removal and a start-up do, and what the record keeps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProfilePolicy.h"
#include "ProfileStore.h"
#include "TargetOwnership.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using nimbalos::test::LogCapture;
using nimbalos::test::TempRoot;

namespace {

using Trust = SignatureVerifier::TrustLevel;
using Steps = std::vector<std::string>;

// The note is the uuid as a quoted string, so a saved payload carries a field besides its type and
// uuid.
ParsedPayload payload(const std::string& type, const std::string& uuid) {
    ParsedPayload p;
    p.type = type;
    p.uuid = uuid;
    p.fields["note"] = "\"" + uuid + "\"";
    return p;
}

// The trust level is set directly; no signature is checked in these tests.
ParsedProfile profile(const std::string& uuid, const std::string& removal, Trust trust,
                      std::vector<ParsedPayload> payloads) {
    ParsedProfile p;
    p.id = "com.example." + uuid;
    p.uuid = uuid;
    p.lifecycle.removal = removal;
    p.trustLevel = trust;
    p.payloads = std::move(payloads);
    return p;
}

// Gives for instance "apply time-server T1". The uuid is the payload's; the profile a step belongs
// to is left out, and the one test that needs it puts it in front.
std::string shown(const HandlerStep& step) {
    return std::string(step.action == HandlerStep::APPLY ? "apply " : "revert ") + step.payload.type + " " +
           step.payload.uuid;
}

Steps shown(const std::vector<HandlerStep>& steps) {
    Steps out;
    for (const HandlerStep& s : steps) out.push_back(shown(s));
    return out;
}

// Keeps store and ownership in step the way the tests need it: install() saves before it claims,
// remove() releases before it deletes, and restart() builds both anew on the same disk. The steps
// are compared as text; no handler runs.
class Ownership : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nimbalos::test::shell("mkdir -p '" + mRoot.at("/var/lib") + "'"), 0);
        mStore->load();
        // An empty store gives no handler work at start.
        EXPECT_TRUE(mOwnership->load().empty());
    }

    // Saves `p` over any installed version and gives the handler work.
    Steps install(const ParsedProfile& p) {
        const ParsedProfile* stored = mStore->find(p.uuid);
        ParsedProfile previous;
        // Copied before save() puts the new version in place, because the ownership needs the old
        // payloads to see which ones were dropped.
        if (stored != nullptr) previous = *stored;
        EXPECT_TRUE(mStore->save(p));
        return shown(mOwnership->install(stored != nullptr ? &previous : nullptr, p));
    }
    // The uuid must be installed, as the result of find() is used unchecked. The copy outlives the
    // deletion from the store.
    Steps remove(const std::string& uuid) {
        const ParsedProfile removed = *mStore->find(uuid);
        Steps steps = shown(mOwnership->remove(removed));
        mStore->remove(uuid);
        return steps;
    }
    // A new daemon start: a fresh store and record reader on the same disk.
    Steps restart() {
        // The ownership goes first: it was built on the store that the next line destroys.
        mOwnership.reset();
        mStore = std::make_unique<ProfileStore>();
        mStore->load();
        mOwnership = std::make_unique<TargetOwnership>(*mStore);
        return shown(mOwnership->load());
    }
    // Gives the uuid of the profile that holds the target, or an empty string when nobody claims
    // it.
    std::string ownerOf(const std::string& target) const {
        const auto& targets = mOwnership->targets();
        const auto it = targets.find(target);
        if (it == targets.end()) return "";
        return it->second.claims[it->second.owner].profile;
    }

    // The order matters: members are built from the top and destroyed from the bottom, so the root
    // is there before the store and the store outlives the ownership that refers to it.
    TempRoot mRoot;
    LogCapture mLog;
    std::unique_ptr<ProfileStore> mStore = std::make_unique<ProfileStore>();
    std::unique_ptr<TargetOwnership> mOwnership = std::make_unique<TargetOwnership>(*mStore);
};

// B takes over with a single apply and no revert of T1, since both payloads have the same type.
// With A gone as well, nobody is left to take the target from B, and its removal reverts.
TEST_F(Ownership, TheNewestPayloadTakesEffectAndTheLastRemovalReverts) {
    EXPECT_EQ(install(profile("A", "free", SignatureVerifier::UNSIGNED, {payload("time-server", "T1")})),
              Steps{"apply time-server T1"});
    EXPECT_EQ(install(profile("B", "free", SignatureVerifier::UNSIGNED, {payload("time-server", "T2")})),
              Steps{"apply time-server T2"});
    EXPECT_EQ(ownerOf("time-server"), "B");
    // A does not own it: its removal touches nothing.
    EXPECT_EQ(remove("A"), Steps{});
    EXPECT_EQ(remove("B"), Steps{"revert time-server T2"});
    EXPECT_EQ(ownerOf("time-server"), "");
}

// Calls the ownership directly, because the fixture's helpers drop the profile from the steps. The
// null pointer says that no earlier version was installed.
TEST_F(Ownership, EveryStepNamesTheProfileItsPayloadBelongsTo) {
    const ParsedProfile a = profile("A", "free", SignatureVerifier::UNSIGNED, {payload("time-server", "T1")});
    const ParsedProfile b =
        profile("B", "free", SignatureVerifier::UNSIGNED, {payload("time-server", "T2"), payload("font", "F2")});
    ASSERT_TRUE(mStore->save(a));
    mOwnership->install(nullptr, a);
    ASSERT_TRUE(mStore->save(b));
    std::vector<std::string> owners;
    for (const HandlerStep& step : mOwnership->install(nullptr, b)) owners.push_back(step.profile + " " + shown(step));
    EXPECT_EQ(owners, (Steps{"B apply time-server T2", "B apply font F2"}));
    owners.clear();
    // Payloads are undone from the last to the first, so the font comes before the target that
    // goes back to A.
    for (const HandlerStep& step : mOwnership->remove(b)) owners.push_back(step.profile + " " + shown(step));
    // The target passes back to A: its payload is applied again, named as A's.
    EXPECT_EQ(owners, (Steps{"B revert font F2", "A apply time-server T1"}));
}

// The newest claim does not win here: a locked, trusted holder yields to no unsigned profile. The
// refused install gives no steps but a warning, and removing the refused profile gives none
// either, as it held nothing.
TEST_F(Ownership, AProtectedOwnerKeepsItsTargetAgainstALessTrustedProfile) {
    install(profile("locked", "locked", SignatureVerifier::TRUSTED, {payload("time-server", "T1")}));
    EXPECT_EQ(install(profile("intruder", "free", SignatureVerifier::UNSIGNED, {payload("time-server", "T2")})),
              Steps{});
    EXPECT_TRUE(
        mLog.contains("nimbalprofiled: time-server stays with profile uuid=locked (locked, trusted): payload "
                      "type=time-server uuid=T2 of profile uuid=intruder (unsigned) not applied",
                      LOG_WARNING))
        << mLog.dump();
    EXPECT_EQ(remove("intruder"), Steps{});
    EXPECT_EQ(ownerOf("time-server"), "locked");
}

// The claims are, from the oldest, locked, refused and peer. Equal trust lets peer take over. Once
// it is gone, refused is the newest claim left, but unverified ranks below the trusted, locked
// holder, so the target skips it.
TEST_F(Ownership, AnEquallyTrustedTakeOverHandsTheTargetBackWhenRemoved) {
    install(profile("locked", "locked", SignatureVerifier::TRUSTED, {payload("time-server", "T1")}));
    install(profile("refused", "free", SignatureVerifier::UNVERIFIED, {payload("time-server", "T2")}));
    EXPECT_EQ(install(profile("peer", "free", SignatureVerifier::TRUSTED, {payload("time-server", "T3")})),
              Steps{"apply time-server T3"});
    // The refused one still may not have it: the locked one gets it back.
    EXPECT_EQ(remove("peer"), Steps{"apply time-server T1"});
    EXPECT_EQ(ownerOf("time-server"), "locked");
}

struct TakeOverCase {
    const char* name;
    const char* removal;
    Trust holder;
    Trust offered;
    bool takesOver;
};

// A free holder gives way whatever its trust. A password or locked holder gives way to a profile
// of at least its own trust, with unsigned below unverified and unverified below trusted:
// unverified against unverified passes, unsigned against unverified does not.
const TakeOverCase kTakeOverCases[] = {
    {"free unsigned holder, unsigned offered", "free", SignatureVerifier::UNSIGNED, SignatureVerifier::UNSIGNED, true},
    {"free trusted holder, unsigned offered", "free", SignatureVerifier::TRUSTED, SignatureVerifier::UNSIGNED, true},
    {"password trusted holder, unverified offered", "password", SignatureVerifier::TRUSTED,
     SignatureVerifier::UNVERIFIED, false},
    {"password unverified holder, unverified offered", "password", SignatureVerifier::UNVERIFIED,
     SignatureVerifier::UNVERIFIED, true},
    {"locked unsigned holder, unsigned offered", "locked", SignatureVerifier::UNSIGNED, SignatureVerifier::UNSIGNED,
     true},
    {"locked unverified holder, unsigned offered", "locked", SignatureVerifier::UNVERIFIED, SignatureVerifier::UNSIGNED,
     false},
    {"locked trusted holder, trusted offered", "locked", SignatureVerifier::TRUSTED, SignatureVerifier::TRUSTED, true},
};

// Adds the parameter by WithParamInterface, because Ownership is already a Test and TestWithParam
// would bring in that base a second time.
class TakeOver : public Ownership, public ::testing::WithParamInterface<TakeOverCase> {};

// Asks the rule twice, through a real install and through mayTakeOver() itself, so that the two
// cannot drift apart.
TEST_P(TakeOver, FollowsTheReinstallRule) {
    const TakeOverCase& c = GetParam();
    const ParsedProfile holder = profile("holder", c.removal, c.holder, {payload("firewall", "F1")});
    install(holder);
    EXPECT_EQ(install(profile("offered", "free", c.offered, {payload("firewall", "F2")})),
              c.takesOver ? Steps{"apply firewall F2"} : Steps{});
    EXPECT_EQ(ownerOf("firewall"), c.takesOver ? "offered" : "holder");
    EXPECT_EQ(mayTakeOver(holder, c.offered), c.takesOver);
}

INSTANTIATE_TEST_SUITE_P(, TakeOver, ::testing::ValuesIn(kTakeOverCases),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

// The target is named after the payload's uuid, connection:W1 for both, so the two profiles
// compete for it. A revert comes when the last claim goes; an earlier one would delete the
// connection that the first profile still wants.
TEST_F(Ownership, TheSameWifiUuidInTwoProfilesIsOneConnection) {
    install(profile("first", "free", SignatureVerifier::UNSIGNED, {payload("wifi", "W1")}));
    install(profile("second", "free", SignatureVerifier::UNSIGNED, {payload("wifi", "W1")}));
    // The second's content was in effect; the first's comes back, nothing is deleted.
    EXPECT_EQ(remove("second"), Steps{"apply wifi W1"});
    EXPECT_EQ(remove("first"), Steps{"revert wifi W1"});
}

// Both types map to connection:N1, but another handler takes over. An apply alone would not clear
// what the former handler wrote, so its revert comes first, in both directions.
TEST_F(Ownership, AnotherTypeOnTheSameConnectionRevertsTheFormerFilesFirst) {
    install(profile("air", "free", SignatureVerifier::UNSIGNED, {payload("wifi", "N1")}));
    EXPECT_EQ(install(profile("wire", "free", SignatureVerifier::UNSIGNED, {payload("ethernet", "N1")})),
              (Steps{"revert wifi N1", "apply ethernet N1"}));
    EXPECT_EQ(remove("wire"), (Steps{"revert ethernet N1", "apply wifi N1"}));
}

// Installing A again moves its claim behind B's: the order becomes B, A. That is why A wins the
// proxy back, and why its removal hands the target to B.
TEST_F(Ownership, ReinstallingMakesAProfileTheNewestAgain) {
    const ParsedProfile a = profile("A", "free", SignatureVerifier::UNSIGNED, {payload("proxy-http", "P1")});
    install(a);
    install(profile("B", "free", SignatureVerifier::UNSIGNED, {payload("proxy-http", "P2")}));
    EXPECT_EQ(install(a), Steps{"apply proxy-http P1"});
    EXPECT_EQ(ownerOf("proxy"), "A");
    EXPECT_EQ(remove("A"), Steps{"apply proxy-http P2"});
}

// The new version of v no longer has D2, so dns-proxy returns to base before the payloads of the
// new version are applied. There is no revert of D2, as D1 is of the same type, and the unchanged
// font is applied again.
TEST_F(Ownership, AReinstallThatDropsAnOwnedPayloadHandsItsTargetBack) {
    install(profile("base", "free", SignatureVerifier::UNSIGNED, {payload("dns-proxy", "D1")}));
    install(profile("v", "free", SignatureVerifier::UNSIGNED, {payload("font", "F1"), payload("dns-proxy", "D2")}));
    EXPECT_EQ(install(profile("v", "free", SignatureVerifier::UNSIGNED, {payload("font", "F1")})),
              (Steps{"apply dns-proxy D1", "apply font F1"}));
}

// A font claims no target and an unknown type is not refused: both still get their steps. Applying
// follows the document, and reverting runs backwards through it.
TEST_F(Ownership, PayloadsWithoutTargetsKeepDocumentOrder) {
    const ParsedProfile p = profile("P", "free", SignatureVerifier::UNSIGNED,
                                    {payload("font", "F1"), payload("cert", "C1"), payload("no-such-type", "X1")});
    EXPECT_EQ(install(p), (Steps{"apply font F1", "apply cert C1", "apply no-such-type X1"}));
    EXPECT_EQ(remove("P"), (Steps{"revert no-such-type X1", "revert cert C1", "revert font F1"}));
}

TEST_F(Ownership, TheRecordOutlivesARestart) {
    install(profile("locked", "locked", SignatureVerifier::TRUSTED, {payload("ldap", "L1")}));
    install(profile("late", "free", SignatureVerifier::UNSIGNED, {payload("ldap", "L2")}));
    const std::string record = nimbalos::test::readText(mRoot.at(kTargetsFile));
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at(kTargetsFile)), 0600u);
    // Each line is a JSON array of target, profile, payload type, payload uuid and the owner mark.
    // The refused claim is kept too, with an empty mark, so that it can be considered when the
    // holder goes.
    EXPECT_NE(record.find("[\"ldap\",\"locked\",\"ldap\",\"L1\",\"owner\"]\n[\"ldap\",\"late\",\"ldap\",\"L2\",\"\"]\n"),
              std::string::npos)
        << record;
    // With nothing changed on disk, a start gives no work and leaves the record as it was, byte
    // for byte.
    EXPECT_EQ(restart(), Steps{});
    EXPECT_EQ(ownerOf("ldap"), "locked");
    EXPECT_EQ(nimbalos::test::readText(mRoot.at(kTargetsFile)), record);
}

// Without the record nothing tells what is in effect, so each owner is applied again. The trust
// rule is worked out anew: the later C2 still loses the passcode to the locked profile, while W1
// of the same profile has no rival.
TEST_F(Ownership, AStoreWithoutRecordGetsOneAndItsOwnersPutBackInEffect) {
    install(profile("locked", "locked", SignatureVerifier::TRUSTED, {payload("passcode", "C1")}));
    install(profile("late", "free", SignatureVerifier::UNSIGNED, {payload("passcode", "C2"), payload("wifi", "W1")}));
    ASSERT_EQ(std::remove(mRoot.at(kTargetsFile).c_str()), 0);
    EXPECT_EQ(restart(), (Steps{"apply passcode C1", "apply wifi W1"}));
    EXPECT_EQ(ownerOf("passcode"), "locked");
    EXPECT_TRUE(nimbalos::test::readText(mRoot.at(kTargetsFile)).find("\"owner\"") != std::string::npos);
}

// A start reads only the profiles saved since the record was last brought up
// to date (the others are in it): one saved by a daemon killed before its
// record write is still claimed.
TEST_F(Ownership, AProfileSavedAfterTheLastRecordIsClaimedAtStart) {
    install(profile("A", "free", SignatureVerifier::UNSIGNED, {payload("time-server", "T1")}));
    // A font has no target, so this profile adds no claim to the record.
    install(profile("stub", "free", SignatureVerifier::UNSIGNED, {payload("font", "F1")}));
    // Saved in the store but not passed to the ownership, as if the daemon had died between the
    // two.
    ASSERT_TRUE(mStore->save(profile("B", "free", SignatureVerifier::UNSIGNED, {payload("time-server", "T2")})));
    EXPECT_EQ(restart(), Steps{"apply time-server T2"});
    EXPECT_EQ(ownerOf("time-server"), "B");
    // The first start wrote the new claim to the record, so the second finds nothing to do.
    EXPECT_EQ(restart(), Steps{});
}

TEST_F(Ownership, ADamagedRecordIsRebuilt) {
    install(profile("A", "free", SignatureVerifier::UNSIGNED, {payload("mdm", "M1")}));
    // Two entries instead of five make the line unreadable as a claim. The record is then rebuilt
    // from the store, and M1 is applied again as the owner's payload.
    nimbalos::test::writeText(mRoot.at(kTargetsFile), "[\"mdm\",\"A\"]\n");
    EXPECT_EQ(restart(), Steps{"apply mdm M1"});
    EXPECT_TRUE(mLog.contains("targets.list is damaged, rebuilding it", LOG_WARNING));
    EXPECT_EQ(ownerOf("mdm"), "A");
}

TEST_F(Ownership, AProfileGoneFromTheStoreWhileStoppedHandsItsTargetsBack) {
    install(profile("A", "free", SignatureVerifier::UNSIGNED, {payload("screensaver", "S1")}));
    install(profile("B", "free", SignatureVerifier::UNSIGNED, {payload("screensaver", "S2"), payload("vpn", "V1")}));
    // Deletes B's folder behind the daemon's back; the record alone still names its claims.
    ASSERT_EQ(nimbalos::test::shell("rm -rf '" + mRoot.at(std::string(kProfilesDir) + "/B") + "'"), 0);
    // V1 has no other claimant and is reverted, by the type and uuid kept in the record. The
    // screensaver goes back to A with a plain apply.
    EXPECT_EQ(restart(), (Steps{"revert vpn V1", "apply screensaver S1"}));
    EXPECT_EQ(ownerOf("screensaver"), "A");
    EXPECT_EQ(ownerOf("connection:V1"), "");
}

}  // namespace
