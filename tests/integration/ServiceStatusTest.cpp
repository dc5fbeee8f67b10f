// Payload status and the service's signals over the real bus: what each
// payload's apply came to, which payloads ownership holds back, expiry, and
// that any user may read the status and follow the signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "CertFixtures.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A password policy: it applies in the sandbox, and every such payload wants
// the one target "passcode".
std::string policyProfile(const std::string& uuid, const std::string& removal) {
    return profileYaml(uuid, {{"passcode", "pw-" + uuid, "    min-length: 10\n"}}, removal);
}

// Shared helpers for reading GetProfileStatus replies. A status can be asked for through any
// client, which is how the test for other users compares its answer with the fixture's own.
class Status : public DaemonTest {
protected:
    // The GetProfileStatus answer, parsed; null when the call failed.
    json status(const std::string& uuid, const BusClient& client) const {
        const BusReply r = client.call("GetProfileStatus", {uuid});
        EXPECT_TRUE(r.ok) << r.describe();
        // With exceptions switched off, a reply that is no JSON gives a discarded value instead of
        // throwing out of the helper.
        return r.ok ? json::parse(r.text(), nullptr, false) : json();
    }
    json status(const std::string& uuid) const { return status(uuid, mBus); }
    // Each payload's entry by its uuid.
    static std::map<std::string, json> payloadsOf(const json& profile) {
        // Keyed by uuid so the checks do not depend on the order of the reply. Entries that share
        // a uuid, or have none, fall together into one, which a check of the map's size then
        // reveals.
        std::map<std::string, json> out;
        for (const json& p : profile.value("payloads", json::array())) out[p.value("uuid", "")] = p;
        return out;
    }
};

// One profile holds a payload for each outcome of an apply, so this also shows that a failing
// payload neither stops the others nor fails the install.
TEST_F(Status, EachPayloadShowsWhatItsApplyCameTo) {
    CertFixtures certs;
    ASSERT_TRUE(certs.ok());
    // Serves as the wrong password for the PKCS#12 file, which is made with another one. Being
    // distinctive, it can be searched for in replies and stored files, where it must not appear.
    const std::string secret = "Sesame-4711-secret";
    const std::vector<uint8_t> p12 = certs.pkcs12("the-right-one", "nimbal-status");
    ASSERT_FALSE(p12.empty());
    // The uuid of each payload names the outcome it is there for, and is also the key by which its
    // status is looked up.
    struct Row {
        PayloadSpec payload;
        const char* state;
        const char* reason;  // the reason; null for any one
    };
    const Row rows[] = {
        {{"passcode", "applies", "    min-length: 10\n"}, "applied", ""},
        {{"pkcs12", "wrong-password", "    data: " + base64(p12) + "\n    password: " + secret + "\n"},
         "failed",
         nullptr},
        {{"font", "stub", ""}, "logged-only", ""},
        {{"no-such-type", "unhandled", ""}, "failed", "no handler for type no-such-type"},
    };
    std::vector<PayloadSpec> specs;
    for (const Row& row : rows) specs.push_back(row.payload);
    EXPECT_EQ(install(toBytes(profileYaml("mixed", specs))), "mixed") << "a failing payload does not fail the install";

    const json profile = status("mixed");
    EXPECT_EQ(profile.value("uuid", ""), "mixed");
    // The profile's own state is that of its worst payload here: two of the four failed, so the
    // applied one does not count.
    EXPECT_EQ(profile.value("state", ""), "failed") << profile.dump();
    // The fallback is the opposite of the expected value, so a missing key fails the check. The
    // "?" used for strings expected to be empty does the same.
    EXPECT_EQ(profile.value("expired", true), false);
    EXPECT_EQ(profile.value("expiresAt", "?"), "");
    EXPECT_FALSE(profile.value("installedAt", "").empty());
    std::map<std::string, json> payloads = payloadsOf(profile);
    ASSERT_EQ(payloads.size(), std::size(rows)) << profile.dump();
    for (const Row& row : rows) {
        const json& p = payloads[row.payload.uuid];
        SCOPED_TRACE(p.dump());
        EXPECT_EQ(p.value("type", ""), row.payload.type);
        EXPECT_EQ(p.value("state", ""), row.state);
        const std::string reason = p.value("reason", "");
        if (row.reason == nullptr)
            EXPECT_FALSE(reason.empty());
        else
            EXPECT_EQ(reason, row.reason);
        // The reason may say what went wrong, but must not quote the password that was tried.
        EXPECT_EQ(reason.find(secret), std::string::npos);
        EXPECT_FALSE(p.value("appliedAt", "").empty());
        EXPECT_EQ(p.value("verifiedAt", "?"), "");
    }
    // The record beside the profile holds no secret either.
    const std::string record = readText(std::string(kStatePath) + "/profiles/mixed/status.json");
    // Finding a payload uuid first proves that the record was really read; an empty text would
    // pass the search for the secret too.
    EXPECT_NE(record.find("wrong-password"), std::string::npos) << record;
    EXPECT_EQ(record.find(secret), std::string::npos);
}

// A profile picked up at start gets the same status record as one installed over the bus,
// including the time of the apply.
TEST_F(Status, APreinstalledProfileIsRecordedAsAnInstalledOneIs) {
    ASSERT_TRUE(mDaemon.stop());
    writeText(std::string(kPreinstalledPath) + "/image.nconfig",
              profileYaml("image", {{"passcode", "pw-image", "    min-length: 10\n"}, {"font", "f-image"}}));
    ASSERT_TRUE(mDaemon.start()) << mLog.dump();
    const json profile = status("image");
    // One payload applied and one merely logged makes the whole profile logged-only: the state
    // reports the weaker of the two.
    EXPECT_EQ(profile.value("state", ""), "logged-only") << profile.dump();
    std::map<std::string, json> payloads = payloadsOf(profile);
    EXPECT_EQ(payloads["pw-image"].value("state", ""), "applied") << profile.dump();
    EXPECT_EQ(payloads["f-image"].value("state", ""), "logged-only") << profile.dump();
    EXPECT_FALSE(payloads["pw-image"].value("appliedAt", "").empty());
}

TEST_F(Status, AnyUserReadsTheStatusAndFollowsTheSignalsButMayNotVerify) {
    // Subscribed before the first install, because D-Bus signals are not kept for those who start
    // listening later.
    const SignalListener listener("nobody");
    ASSERT_TRUE(listener.ready());
    install(toBytes(policyProfile("watched", "free")));
    ASSERT_TRUE(remove("watched").ok);
    // Waits for the last signal expected, so the exact comparison below sees the complete sequence
    // and would also catch an extra one.
    ASSERT_TRUE(listener.waitFor("ProfileRemoved watched")) << testing::PrintToString(listener.lines());
    EXPECT_EQ(listener.lines(),
              (std::vector<std::string>{"ProfileInstalled watched", "PayloadStatusChanged watched pw-watched applied",
                                        "ProfileRemoved watched"}));

    const BusClient nobody = BusClient::asUser("nobody");
    install(toBytes(policyProfile("read", "free")));
    // The entire answers are compared, so nothing is left out or altered for an unprivileged
    // caller.
    EXPECT_EQ(status("read", nobody), status("read"));
    EXPECT_EQ(status("read", nobody).value("state", ""), "applied");
    const BusReply verify = nobody.call("VerifyProfiles");
    EXPECT_EQ(verify.errorName, "org.freedesktop.DBus.Error.AccessDenied") << verify.describe();
}

// Checks the two methods against each other instead of against fixed texts, so they have to change
// together.
TEST_F(Status, UnknownAndUnusableUuidsAreAnsweredAsProfileInfoAnswersThem) {
    install(toBytes(policyProfile("present", "free")));
    // No argument at all, a uuid that is not installed, one of 300 characters, and an argument of
    // the wrong type.
    const std::vector<std::vector<BusValue>> requests = {{},
                                                         {std::string("absent")},
                                                         {std::string(300, 'u')},
                                                         {std::uint32_t{7}}};
    for (const auto& args : requests) {
        const BusReply info = mBus.call("GetProfileInfo", args);
        const BusReply answer = mBus.call("GetProfileStatus", args);
        EXPECT_FALSE(answer.ok) << answer.describe();
        EXPECT_EQ(answer.errorName, info.errorName);
        EXPECT_EQ(answer.errorText, info.errorText);
    }
    EXPECT_EQ(mBus.call("GetProfileStatus", {std::string("absent")}).errorText, "Not found: absent");
}

TEST_F(Status, AStoreFromBeforeStatusRecordsAnswersUnknown) {
    install(toBytes(profileYaml("older", {{"passcode", "pw", "    min-length: 10\n"}, {"font", "f"}})));
    ASSERT_TRUE(mDaemon.stop());
    // Deleted while the daemon is down, which leaves a store like one written without status
    // records.
    ASSERT_TRUE(std::filesystem::remove(std::string(kStatePath) + "/profiles/older/status.json"));
    ASSERT_TRUE(mDaemon.start()) << mLog.dump();
    const json profile = status("older");
    EXPECT_EQ(profile.value("state", ""), "unknown") << profile.dump();
    for (const auto& [uuid, p] : payloadsOf(profile)) {
        EXPECT_EQ(p.value("state", ""), "unknown") << uuid;
        EXPECT_EQ(p.value("appliedAt", "?"), "") << uuid;
    }
    // The install time is still known without the record, so it must come from another stored
    // file.
    EXPECT_FALSE(profile.value("installedAt", "").empty());
}

// All three profiles want the target "passcode", so one holds it at a time. The test follows state
// and reason through a refused claim, a takeover and a return.
TEST_F(Status, PayloadsWantingOneTargetShowWhoHoldsItAsTheOwnerChanges) {
    const SignalListener listener;
    ASSERT_TRUE(listener.ready());
    // profile → its time-server payload's state and reason, after each step.
    using Expected = std::map<std::string, std::pair<std::string, std::string>>;
    // Looks up each payload by the "pw-" uuid that policyProfile() gives it. The status is asked
    // for afresh on each call, so the lambda can be reused after every step.
    auto expectStates = [&](const Expected& expected) {
        for (const auto& [uuid, want] : expected) {
            const json p = payloadsOf(status(uuid))["pw-" + uuid];
            EXPECT_EQ(p.value("state", ""), want.first) << uuid << ": " << p.dump();
            EXPECT_EQ(p.value("reason", ""), want.second) << uuid << ": " << p.dump();
        }
    };
    install(Signers::instance().trusted(policyProfile("locked", "locked")));
    install(toBytes(policyProfile("intruder", "free")));
    expectStates({{"locked", {"applied", ""}},
                  {"intruder", {"conflict", "target passcode is held by profile locked"}}});
    EXPECT_EQ(status("intruder").value("state", ""), "conflict");

    // Trusted like the holder, so it takes the target. The intruder never held it, yet it moves
    // from conflict to superseded too, as its reason follows the present holder.
    install(Signers::instance().trusted(policyProfile("peer", "free")));
    expectStates({{"locked", {"superseded", "superseded by profile peer"}},
                  {"intruder", {"superseded", "superseded by profile peer"}},
                  {"peer", {"applied", ""}}});
    EXPECT_TRUE(listener.waitFor("PayloadStatusChanged locked pw-locked superseded"));

    ASSERT_TRUE(remove("peer").ok);
    expectStates({{"locked", {"applied", ""}},
                  {"intruder", {"conflict", "target passcode is held by profile locked"}}});
    ASSERT_TRUE(listener.waitFor("ProfileRemoved peer"));
    // Nobody asked for this payload to be applied again, so the signal is how a listener learns
    // that the removal of peer brought it back.
    ASSERT_TRUE(listener.waitFor("PayloadStatusChanged locked pw-locked applied"))
        << testing::PrintToString(listener.lines());
    EXPECT_TRUE(listener.waitFor("PayloadStatusChanged intruder pw-intruder conflict"));
}

// Expiry is a mark on the status and nothing more: the profile stays in the list once its time has
// passed.
TEST_F(Status, AnExpiredProfileIsShownAsSuchAndStaysInstalled) {
    struct Row {
        const char* uuid;
        const char* lifecycle;
        // Whether the profile is expired when its status is read right after the install. "soon"
        // is not yet, and is polled for further down.
        bool expiredAtOnce;
    };
    const Row rows[] = {
        {"past", "  expires-at: \"2020-01-01T00:00:00Z\"\n", true},
        {"future", "  expires-at: \"2999-01-01T00:00:00Z\"\n", false},
        {"soon", "  expires-after: 2\n", false},
        {"never", "", false},
    };
    for (const Row& row : rows) {
        std::string yaml = profileYaml(row.uuid, {{"font", std::string("f-") + row.uuid}}, "free");
        // profileYaml() has no parameter for expiry, so the line goes in just ahead of the
        // payloads key. Its two-space indent makes it part of the block that ends there.
        yaml.insert(yaml.find("payloads:"), row.lifecycle);
        install(toBytes(yaml));
        const json profile = status(row.uuid);
        EXPECT_EQ(profile.value("expired", !row.expiredAtOnce), row.expiredAtOnce) << profile.dump();
        // An expiry time is given exactly when the document sets one. For expires-after the daemon
        // has to work it out, so no fixed value is compared.
        EXPECT_EQ(profile.value("expiresAt", "").empty(), std::string(row.lifecycle).empty()) << profile.dump();
    }
    EXPECT_EQ(status("past").value("expiresAt", ""), "2020-01-01T00:00:00Z");
    // Polling ends as soon as the status turns, and the deadline keeps a daemon that never marks
    // the profile from hanging the test. The check after the loop then reports the failure.
    const auto deadline = deadlineIn(10s);
    while (!status("soon").value("expired", false) && msLeft(deadline) > 0) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(status("soon").value("expired", false));
    EXPECT_EQ(status("future").value("expired", true), false);
    const Strings listed = mBus.call("ListProfiles").strings();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "soon"), listed.end()) << "expiry removes nothing";
}

}  // namespace
}  // namespace nimbalos::test
