#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ProfileStore.h"
#include "StoreTestSupport.h"

using namespace nimbalos::profile;

namespace {

// Each uuid is always saved with the same content, so a profile that is
// listed must read back as exactly this.
std::vector<ParsedProfile> crashProfiles() {
    std::vector<ParsedProfile> out;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        std::string yaml = "id: com.example.crash" + n + "\nuuid: C" + n + "\nmeta: {name: \"Crash: " + n +
                           "\"}\npayloads:\n  - {type: wifi, uuid: w" + n + ", ssid: \"net " + n +
                           "\", eap: {methods: [peap, ttls], identity: \"u\\tser\"}}\n";
        for (int k = 0; k < 30 * i; ++k) yaml += "  - {type: cert, uuid: c" + std::to_string(k) + ", pem: \"x\"}\n";
        // One profile carries a removal password, whose hash is slow to make.
        if (i == 3) yaml += "  - {type: removal-password, uuid: r, password: pw3}\n";
        ParsedProfile p = nimbalos::test::parseOrFail(yaml);
        p.trustLevel = SignatureVerifier::UNVERIFIED;
        out.push_back(p);
    }
    return out;
}

[[noreturn]] void saveAndRemoveForever(const std::vector<ParsedProfile>& profiles, unsigned seed) {
    std::mt19937 rng(seed);
    ProfileStore store;
    store.load();
    for (;;) {
        const ParsedProfile& p = profiles[rng() % profiles.size()];
        if (rng() % 3 == 0)
            store.remove(p.uuid);
        else
            store.save(p);
    }
}

void pauseMicros(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

TEST(StoreCrash, AKilledWriterLeavesOnlyProfilesThatReadBackWhole) {
    nimbalos::test::StoreRoot root;
    const std::vector<ParsedProfile> profiles = crashProfiles();
    // Start from a full store, so that rounds have profiles to check even
    // when a loaded machine lets the child finish no save before its kill.
    {
        ProfileStore seed;
        seed.load();
        for (const ParsedProfile& p : profiles) ASSERT_TRUE(seed.save(p));
    }
    std::mt19937 rng(12345);
    int listedTotal = 0;
    for (int round = 0; round < 300; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) saveAndRemoveForever(profiles, static_cast<unsigned>(round));
        // The kill lands at a random point of the child's writing.
        pauseMicros(static_cast<long>(rng() % 6000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        nimbalos::test::LogCapture log;
        ProfileStore store;
        store.load();
        for (const std::string& uuid : store.listUuids()) {
            SCOPED_TRACE("round " + std::to_string(round) + " uuid " + uuid);
            const ParsedProfile* want = nullptr;
            for (const ParsedProfile& p : profiles)
                if (p.uuid == uuid) want = &p;
            ASSERT_NE(want, nullptr);
            ParsedProfile got;
            ASSERT_TRUE(store.load(uuid, got));
            ASSERT_EQ(got.payloads.size(), want->payloads.size()) << log.dump();
            EXPECT_EQ(got.trustLevel, SignatureVerifier::UNVERIFIED);
            EXPECT_EQ(got.meta.name, want->meta.name);
            EXPECT_EQ(got.payloads.front().fields, want->payloads.front().fields);
            if (uuid == "C3") {
                EXPECT_TRUE(store.checkRemovalPassword(uuid, "pw3"));
            }
            ++listedTotal;
        }
        EXPECT_TRUE(log.lines().size() == 1) << log.dump();
        if (HasFailure()) return;
    }
    EXPECT_GT(listedTotal, 0);
}

}  // namespace
