// What a caller can make the daemon spend: names longer than any it knows
// are answered without a copy, memory of large calls goes back to the
// system, and guessing a removal password is slowed without slowing anyone.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "HardeningSupport.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

using namespace std::chrono_literals;

constexpr long kAllowedGrowthKiB = 2 * 1024;

class Bounds : public DaemonTest {
protected:
    // Resident memory once the daemon has served a call of each kind.
    long settledResidentKiB() {
        mBus.call("GetProfileInfo", {std::string("warm-up")});
        mBus.call("ListProfiles");
        return residentKib(mDaemon.pid());
    }
    // AddressSanitizer keeps freed memory in its quarantine on purpose: the
    // resident size says nothing there.
    bool residentSizeMeaningful() { return !underAddressSanitizer(mDaemon.pid()); }
};

TEST_F(Bounds, AHugeUuidIsAnsweredAsUnknownWithoutGrowingTheDaemon) {
    install(toBytes(profileYaml("present", {{"font", "F1"}})));
    const long before = settledResidentKiB();
    const std::string huge(30u << 20, 'u');
    for (const char* member : {"GetProfileInfo", "RemoveProfile", "GetProfileInfo"}) {
        BusReply r = mBus.call(member, {huge}, 60s);
        EXPECT_EQ(r.errorName, "quabe.nimbalos.Error.NotFound") << member << ": " << r.describe().substr(0, 200);
    }
    BusReply payloads = mBus.call("GetPayloadsOfType", {huge}, 60s);
    EXPECT_EQ(payloads.text(), "[]") << payloads.describe().substr(0, 200);
    // The next call is served after the allocator gave the memory back.
    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{"present"});
    if (!residentSizeMeaningful()) return;
    const long after = residentKib(mDaemon.pid());
    EXPECT_LE(after, before + kAllowedGrowthKiB) << "before " << before << " KiB, after " << after << " KiB";
}

TEST_F(Bounds, ALargeProfileInstalledAndRemovedLeavesNoMemoryBehind) {
    const long before = settledResidentKiB();
    const std::string big = "    blob: \"" + std::string(7u << 20, 'b') + "\"\n";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(install(toBytes(profileYaml("big", {{"font", "F1", big}}))), "big");
        ASSERT_TRUE(remove("big").ok);
    }
    mBus.call("ListProfiles");
    if (!residentSizeMeaningful()) return;
    const long after = residentKib(mDaemon.pid());
    EXPECT_LE(after, before + kAllowedGrowthKiB) << "before " << before << " KiB, after " << after << " KiB";
}

TEST_F(Bounds, ADocumentOverTheLimitIsRefusedAndOneJustUnderIsRead) {
    const std::string yaml = profileYaml("edge", {{"font", "F1"}});
    Bytes over = toBytes(yaml + "# " + std::string((8u << 20) - yaml.size() - 2, 'x'));
    ASSERT_EQ(over.size(), 8u << 20);
    EXPECT_EQ(install(over), "edge");
    over.push_back('x');
    BusReply r = mBus.call("InstallProfile", {over});
    EXPECT_EQ(r.errorName, "quabe.nimbalos.Error.Parse");
    EXPECT_EQ(r.errorText, "Profile document is larger than the limit of 8 MiB.");
}

TEST_F(Bounds, WrongRemovalPasswordsPutChecksOnHoldButNoOtherCall) {
    const std::string yaml =
        profileYaml("guarded", {{"removal-password", "P1", "    password: right-one\n"}}, "password");
    install(Signers::instance().trusted(yaml));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(mBus.call("RemoveProfile", {std::string("guarded"), std::string("wrong")}).errorName,
                  "quabe.nimbalos.Error.WrongPassword");
    ASSERT_TRUE(
        mLog.waitFor("nimbalprofiled: wrong removal passwords for profile uuid=guarded, attempts refused for "
                     "1 s"))
        << mLog.dump();
    // On hold: even the right password is refused unchecked, other calls are served.
    EXPECT_EQ(mBus.call("RemoveProfile", {std::string("guarded"), std::string("right-one")}).errorName,
              "quabe.nimbalos.Error.WrongPassword");
    EXPECT_TRUE(mBus.call("GetProfileInfo", {std::string("guarded")}).ok);
    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{"guarded"});
    // Once the hold is over the right password removes it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    BusReply removed;
    while (!(removed = mBus.call("RemoveProfile", {std::string("guarded"), std::string("right-one")})).ok &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(removed.ok) << removed.describe();
    EXPECT_TRUE(mBus.call("ListProfiles").strings().empty());
}

TEST_F(Bounds, ARightPasswordStartsTheCountAgain) {
    const std::string yaml =
        profileYaml("guarded", {{"removal-password", "P1", "    password: right-one\n"}}, "password");
    for (int round = 0; round < 2; ++round) {
        install(Signers::instance().trusted(yaml));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(mBus.call("RemoveProfile", {std::string("guarded"), std::string("wrong")}).errorName,
                      "quabe.nimbalos.Error.WrongPassword");
        EXPECT_TRUE(mBus.call("RemoveProfile", {std::string("guarded"), std::string("right-one")}).ok);
    }
    EXPECT_TRUE(daemonLines(mLog, "attempts refused").empty()) << mLog.dump();
}

TEST_F(Bounds, InfoNamesTheTrustLevel) {
    install(Signers::instance().untrusted(profileYaml("unverified", {{"font", "F1"}})));
    const nlohmann::json info = nlohmann::json::parse(mBus.call("GetProfileInfo", {std::string("unverified")}).text());
    EXPECT_EQ(info["trusted"], true);
    EXPECT_EQ(info["trustLevel"], "unverified");
}

}  // namespace
}  // namespace nimbalos::test
