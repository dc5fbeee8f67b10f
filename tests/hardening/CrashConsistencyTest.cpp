// The daemon killed with SIGKILL at random moments while clients install and
// remove profiles: after every restart each listed profile reads back whole,
// the index lists exactly them, no write is left half done, and the
// protected profiles are still protected.
//   NIMBAL_LONG=1  runs 400 rounds instead of the default 40.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <time.h>

#include "HardeningSupport.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "crash pw";
constexpr const char* kGuarded = "crash-guarded";
constexpr const char* kLocked = "crash-locked";
const char* const kStoreFiles[] = {"profile.yml", "meta.json", "payloads.yml", "removal_hash.bin"};

struct CrashProfile {
    std::string uuid;
    std::vector<Bytes> versions;  // documents installed under this uuid, in turn
    std::string removal;
};

// Each uuid comes with a few fixed versions of its document, so whatever is
// listed must read back as exactly what one of them gave when installed alone,
// never as a mix of two.
std::vector<CrashProfile> crashProfiles() {
    const Signers& signers = Signers::instance();
    return {
        {"crash-network",
         {toBytes(profileYaml("crash-network",
                              {{"wifi", "cw1",
                                "    ssid: \"Crash Net\"\n    security: {type: wpa2, password: \"pw123456\"}\n"},
                               {"ethernet", "ce1", "    interface: first-active\n"}}))},
         ""},
        {"crash-policy",
         {toBytes(profileYaml("crash-policy", {{"passcode", "cp1", "    min-length: 12\n    max-failed-attempts: 5\n"},
                                               {"time-server", "ct1", "    server: ntp.example.org\n"},
                                               {"proxy-http", "cx1",
                                                "    proxy: {type: manual, host: proxy.example.org, port: 3128}\n"}})),
          toBytes(profileYaml("crash-policy",
                              {{"passcode", "cp2", "    min-length: 8\n"},
                               {"time-server", "ct2", "    server: time.example.net\n"}},
                              "", "Policy, second version"))},
         ""},
        {"crash-desktop",
         {toBytes(profileYaml("crash-desktop",
                              {{"desktop", "cd1", "    wallpaper: {path: /usr/share/backgrounds/c.png, locked: true}\n"},
                               {"screensaver", "cs1", "    idle-seconds: 300\n"},
                               {"firewall", "cf1", "    enabled: true\n    block-all-incoming: true\n"}})),
          toBytes(profileYaml("crash-desktop",
                              {{"desktop", "cd2", "    wallpaper: {path: /usr/share/backgrounds/d.png}\n"}}, "",
                              "Desktop, second version"))},
         ""},
        {kGuarded,
         {signers.trusted(profileYaml(kGuarded,
                                      {{"removal-password", "cr1", std::string("    password: \"") + kPassword + "\"\n"},
                                       {"wifi", "cw2", "    ssid: Guarded\n"}},
                                      "password"))},
         "password"},
        {kLocked,
         {signers.trusted(profileYaml(kLocked, {{"mdm", "cm1", "    server-url: https://mdm.example.com\n"}},
                                      "locked"))},
         "locked"},
    };
}

int rounds() {
    const char* longRun = std::getenv("NIMBAL_LONG");
    return longRun && *longRun && std::string(longRun) != "0" ? 400 : 40;
}

void pauseMicros(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

constexpr const char* kRuntimeDir = "/run/nimbalprofiled";
constexpr const char* kPendingWrites = "/run/nimbalprofiled/pending";

std::string profilesDir() { return std::string(kStatePath) + "/profiles"; }

// The configuration files the handlers generated below /etc (their names
// carry the system's name), with their contents.
std::map<std::string, std::string> generatedFiles() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             "/etc", std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        if (path.find("nimbal") == std::string::npos || !it->is_regular_file(ec)) continue;
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0) continue;  // told apart elsewhere
        // dconf's compiled form of the keyfiles checked here, holding whichever
        // payloads are in place together.
        if (path == "/etc/dconf/db/nimbalos") continue;
        out[path] = readText(path);
    }
    return out;
}

// What one profile reads back as over the bus.
struct Readback {
    std::string info;
    std::map<std::string, std::set<std::string>> payloadsByType;  // type -> the payload objects' texts
};

class CrashConsistency : public DaemonTest {
protected:
    Readback readBack(const std::string& uuid, const std::set<std::string>& types) {
        Readback out;
        BusReply info = mBus.call("GetProfileInfo", {uuid});
        EXPECT_TRUE(info.ok) << uuid << ": " << info.describe();
        out.info = info.text();
        for (const std::string& type : types) {
            BusReply r = mBus.call("GetPayloadsOfType", {type});
            EXPECT_TRUE(r.ok) << r.describe();
            const json list = json::parse(r.text(), nullptr, false);
            EXPECT_TRUE(list.is_array()) << r.text();
            if (!list.is_array()) continue;
            for (const json& item : list)
                if (item.value("profileUuid", "") == uuid) out.payloadsByType[type].insert(item.dump());
        }
        return out;
    }

    static std::set<std::string> typesOf(const std::string& yamlOrEnvelope) {
        std::set<std::string> types;
        for (const char* type : {"wifi", "ethernet", "passcode", "time-server", "proxy-http", "desktop", "screensaver",
                                 "firewall", "removal-password", "mdm"})
            if (yamlOrEnvelope.find(std::string("type: ") + type + "\n") != std::string::npos) types.insert(type);
        return types;
    }

    // Installs every version of every profile alone once and records what
    // each reads back as.
    void recordExpected() {
        for (const CrashProfile& p : mProfiles) {
            for (const Bytes& version : p.versions) {
                const std::set<std::string> own = typesOf(std::string(version.begin(), version.end()));
                mTypes[p.uuid].insert(own.begin(), own.end());
            }
            for (const Bytes& version : p.versions) {
                ASSERT_EQ(install(version), p.uuid);
                mExpected[p.uuid].push_back(readBack(p.uuid, mTypes[p.uuid]));
                for (const auto& [path, text] : generatedFiles()) mGenerated[path].insert(text);
                if (p.removal.empty()) {
                    ASSERT_TRUE(mBus.call("RemoveProfile", {p.uuid}).ok);
                }
            }
        }
    }

    // What a client does until the daemon dies under it.
    void randomCalls(unsigned seed) {
        std::mt19937 rng(seed);
        BusClient bus;
        for (;;) {
            const CrashProfile& p = mProfiles[rng() % mProfiles.size()];
            const Bytes& document = p.versions[rng() % p.versions.size()];
            BusReply r;
            switch (rng() % 4) {
                case 0:
                case 1: r = bus.call("InstallProfile", {document}); break;
                case 2: r = bus.call("RemoveProfile", {p.uuid, std::string(kPassword)}); break;
                default: r = bus.call("GetPayloadsOfType", {std::string("wifi")}); break;
            }
            if (!r.ok && r.errorName.rfind(kErrPrefix, 0) != 0) return;  // the daemon is gone
        }
    }

    // Temporaries that carry a name below the state directory and /etc.
    std::set<std::string> namedTemporaries() const {
        std::set<std::string> found = leftoverTemporaries(kStatePath);
        for (const std::string& path : leftoverTemporaries("/etc"))
            if (mEtcTemporaries.count(path) == 0) found.insert(path);
        return found;
    }

    // A kill may land between a temporary's naming and its rename; the
    // restart must clear what that left.
    void expectNothingHalfDone(int round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", after the restart");
        // The verification that follows every start writes too (status
        // records, corrections); its end is the daemon at rest.
        ASSERT_TRUE(mBus.call("VerifyProfiles").ok);
        EXPECT_EQ(namedTemporaries(), std::set<std::string>{});
        // Nor any record of a temporary still being named.
        std::error_code ec;
        EXPECT_TRUE(!std::filesystem::exists(kPendingWrites) || std::filesystem::is_empty(kPendingWrites, ec));
        // Every generated file holds what some version of its payload writes, whole.
        for (const auto& [path, text] : generatedFiles()) {
            const auto known = mGenerated.find(path);
            EXPECT_TRUE(known != mGenerated.end() && known->second.count(text) == 1)
                << path << " holds what no payload version wrote:\n"
                << text;
        }
    }

    void expectConsistent(int round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", after the restart");
        const Strings listed = mBus.call("ListProfiles").strings();
        const json index = json::parse(readText(profilesDir() + "/index.json"), nullptr, false);
        EXPECT_EQ(index, json(listed)) << "the index does not list what the daemon lists";

        std::set<std::string> expectedEntries = {"index.json"};
        for (const std::string& uuid : listed) {
            SCOPED_TRACE(uuid);
            ASSERT_EQ(mExpected.count(uuid), 1u);
            expectedEntries.insert(uuid);
            const Readback got = readBack(uuid, mTypes[uuid]);
            const std::vector<Readback>& versions = mExpected[uuid];
            EXPECT_TRUE(std::any_of(versions.begin(), versions.end(),
                                    [&](const Readback& want) {
                                        return got.info == want.info && got.payloadsByType == want.payloadsByType;
                                    }))
                << "reads back as no version installed alone: " << got.info;
            std::set<std::string> files;
            for (const auto& entry : std::filesystem::directory_iterator(profilesDir() + "/" + uuid))
                files.insert(entry.path().filename());
            std::set<std::string> want(std::begin(kStoreFiles), std::end(kStoreFiles));
            if (uuid != kGuarded) want.erase("removal_hash.bin");
            // The payload status record is written after the save: a crash in
            // between leaves none (the payloads read as unknown), never half a one.
            if (files.erase("status.json")) {
                EXPECT_TRUE(json::parse(readText(profilesDir() + "/" + uuid + "/status.json"), nullptr, false)
                                .contains("payloads"));
            }
            EXPECT_EQ(files, want);
        }
        std::set<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(profilesDir()))
            entries.insert(entry.path().filename());
        EXPECT_EQ(entries, expectedEntries) << "a profile's files outlived it";

        BusReply locked = mBus.call("RemoveProfile", {std::string(kLocked), std::string(kPassword)});
        EXPECT_EQ(locked.errorName, std::string(kErrPrefix) + "Locked") << locked.describe();
        if (std::find(listed.begin(), listed.end(), kGuarded) != listed.end()) {
            BusReply bare = mBus.call("RemoveProfile", {std::string(kGuarded)});
            EXPECT_EQ(bare.errorName, std::string(kErrPrefix) + "WrongPassword") << bare.describe();
            BusReply wrong = mBus.call("RemoveProfile", {std::string(kGuarded), std::string("crash PW")});
            EXPECT_EQ(wrong.errorName, std::string(kErrPrefix) + "WrongPassword") << wrong.describe();
            // The hash is whole: the right password still opens it.
            BusReply right = mBus.call("RemoveProfile", {std::string(kGuarded), std::string(kPassword)});
            EXPECT_TRUE(right.ok) << right.describe();
            EXPECT_EQ(install(guardedProfile().versions.front()), kGuarded);
        }
    }

    // A kill between a temporary's naming and its rename is rare; in its
    // place, a temporary of the store's writes (`round` picks which) put into
    // a listed profile's folder, as such a kill leaves it.
    void leaveStaleTemporary(int round) {
        static const char* const kNames[] = {"commit.tmp",           "commit.next",
                                             "commit.next.tmp",      "profile.yml.tmp",
                                             "profile.yml.next.tmp", "payloads.yml.next.tmp",
                                             "meta.json.next.tmp",   "removal_hash.bin.next.tmp"};
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(profilesDir(), ec))
            if (entry.is_directory(ec)) {
                writeText(entry.path().string() + "/" + kNames[round % std::size(kNames)], "cut short");
                return;
            }
    }

    // Kills the daemon at random moments while clients call it, and checks
    // every restart; `leaveTemporaries` adds what a kill mid-naming leaves.
    void crashRounds(bool leaveTemporaries) {
        recordExpected();
        ASSERT_FALSE(HasFailure()) << mLog.dump();
        std::mt19937 rng(20261220);
        const int total = rounds();
        int listedTotal = 0;
        int caughtNaming = 0;  // kills that left a named temporary behind
        for (int round = 0; round < total; ++round) {
            std::thread client([this, round] { randomCalls(static_cast<unsigned>(round)); });
            // Most kills land while a call is being served, some between calls.
            pauseMicros(static_cast<long>(rng() % 150000));
            ASSERT_TRUE(mDaemon.signal(SIGKILL));
            ASSERT_TRUE(mDaemon.waitExit());
            client.join();
            if (!namedTemporaries().empty()) ++caughtNaming;
            if (leaveTemporaries) leaveStaleTemporary(round);
            ASSERT_TRUE(mDaemon.start()) << mLog.dump();
            expectNothingHalfDone(round);
            expectConsistent(round);
            listedTotal += static_cast<int>(mBus.call("ListProfiles").strings().size());
            if (HasFailure()) return;
        }
        std::printf(
            "crash consistency: %d rounds, %d profiles listed after the restarts, %d kills left a named "
            "temporary\n",
            total, listedTotal, caughtNaming);
        EXPECT_GE(listedTotal, total);  // the locked one, at least
    }

    const CrashProfile& guardedProfile() const {
        return *std::find_if(mProfiles.begin(), mProfiles.end(),
                             [](const CrashProfile& p) { return p.uuid == kGuarded; });
    }

    std::vector<CrashProfile> mProfiles = crashProfiles();
    std::map<std::string, std::set<std::string>> mTypes;
    std::map<std::string, std::vector<Readback>> mExpected;
    std::map<std::string, std::set<std::string>> mGenerated;  // path -> every whole content seen
    std::set<std::string> mEtcTemporaries = leftoverTemporaries("/etc");
};

TEST_F(CrashConsistency, EveryRestartFindsWholeProfilesOnly) { crashRounds(false); }

// A daemon started outside its unit (a plain container) finds no runtime
// directory, where its writes are recorded while they are being named: it
// makes one, and its starts leave nothing behind.
class CrashConsistencyWithoutRuntimeDir : public CrashConsistency {
protected:
    void SetUp() override {
        std::filesystem::remove_all(kRuntimeDir);
        CrashConsistency::SetUp();
    }
    void TearDown() override { std::filesystem::create_directories(kRuntimeDir); }
};

TEST_F(CrashConsistencyWithoutRuntimeDir, EveryRestartLeavesNothingBehind) { crashRounds(true); }

}  // namespace
}  // namespace nimbalos::test
