// What a verification pass compares: a file that several payloads' records
// name must hold what the last of them wrote; only payloads in effect are
// checked; a pass over changed folders compares files and leaves the
// consumers alone.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "payloads/PayloadHandler.h"
#include "payloads/PayloadHandlers.h"
#include "ProfileStore.h"
#include "StatusBook.h"
#include "TargetOwnership.h"
#include "TestSupport.h"
#include "base/Files.h"
#include "Verification.h"

using namespace nimbalos;
using namespace nimbalos::profile;

namespace {

const std::string kShared = "/etc/nimbal-shared.conf";

// Two profiles with one Ethernet payload each (so each owns its own
// connection), whose records both name kShared: "early" wrote it first,
// "late" last. Their uuids are no NetworkManager uuids, so no live check
// asks NetworkManager.
struct Fixture {
    // Each member is built on those above it, so the order must stay: the root first, then the
    // store, the ownership and the status, and `reapplied` before the verification whose callback
    // fills it.
    nimbalos::test::TempRoot root;
    ProfileStore store;
    TargetOwnership ownership{store};
    StatusBook status{store};
    std::vector<std::string> reapplied;
    // Notes the uuid and writes no file, so a drifted file is still drifted when a test runs a
    // second pass.
    Verification verification{store, ownership, status, [this](const std::string&, const ParsedPayload& p) {
                                  reapplied.push_back(p.uuid);
                                  return PayloadState::CORRECTED;
                              }};

    // The store is loaded before the ownership that reads it, and both before the first install.
    // The times 100 and 200 make "late" the last writer.
    Fixture() {
        makeDirs("/var/lib", 0755);
        makeDirs("/etc", 0755);
        store.load();
        ownership.load();
        add("early", "early content\n", 100);
        add("late", "late content\n", 200);
    }

    // Records that the payload wrote `content` to the shared file, as a hash; the file itself is
    // left to the test.
    void add(const std::string& name, const std::string& content, int64_t appliedAt) {
        ParsedProfile profile;
        profile.id = "com.example." + name;
        profile.uuid = "profile-" + name;
        ParsedPayload payload;
        payload.type = "ethernet";
        payload.uuid = name;
        profile.payloads.push_back(payload);
        ASSERT_TRUE(store.save(profile));
        ownership.install(nullptr, profile);
        StepReport report;
        report.written.push_back({kShared, sha256Of(content)});
        status.recordApply(profile.uuid, payload, PayloadState::APPLIED, report, appliedAt);
    }

    // Runs one pass to its end and gives the uuids that drifted. slice() works for about 100
    // microseconds at a time and returns true when nothing is left. Clearing `reapplied` first
    // keeps the passes of one test apart.
    std::vector<std::string> drifted(bool wholePass) {
        reapplied.clear();
        if (wholePass)
            verification.queueAll();
        else
            verification.queueFolders({"/etc"});
        while (!verification.slice(std::chrono::microseconds(100))) {
        }
        return verification.takeSummary().drifted;
    }
};

TEST(Verification, ASharedFileMustHoldWhatTheLastWriterWrote) {
    struct Case {
        const char* file;  // what the shared file holds; nullptr: it is gone
        std::vector<std::string> drifted;
    };
    // With "early content" the file matches the record of "early", and still "late" has drifted,
    // because its apply at 200 came after the one at 100. "early" is not blamed in any row.
    const Case cases[] = {
        {"late content\n", {}},
        {"early content\n", {"late"}},
        {"edited by hand\n", {"late"}},
        {nullptr, {"late"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(missing)");
        Fixture f;
        if (c.file != nullptr) {
            ASSERT_TRUE(writeFile(kShared, c.file, 0644));
        }
        // The second pass runs on the same fixture: a payload already marked as drifted must be
        // checked and reported again.
        for (bool wholePass : {true, false}) {
            EXPECT_EQ(f.drifted(wholePass), c.drifted) << (wholePass ? "whole pass" : "changed folder");
            EXPECT_EQ(f.reapplied, c.drifted);
            const PayloadStatus* late = f.status.record("profile-late").find("late");
            ASSERT_NE(late, nullptr);
            EXPECT_EQ(late->state, c.drifted.empty() ? PayloadState::APPLIED : PayloadState::DRIFTED);
        }
    }
}

TEST(Verification, OnlyPayloadsInEffectAreChecked) {
    const PayloadState skipped[] = {PayloadState::LOGGED_ONLY, PayloadState::SUPERSEDED, PayloadState::CONFLICT};
    for (PayloadState state : skipped) {
        SCOPED_TRACE(stateName(state));
        Fixture f;
        ASSERT_TRUE(writeFile(kShared, "edited by hand\n", 0644));
        ParsedPayload late;
        late.type = "ethernet";
        late.uuid = "late";
        // This record is the newest, at 300, but its state says that the payload is not in effect.
        // It must neither be checked nor count as the file's last writer.
        f.status.recordApply("profile-late", late, state, {}, 300);
        f.verification.queueAll();
        while (!f.verification.slice(std::chrono::microseconds(100))) {
        }
        const Verification::Summary summary = f.verification.takeSummary();
        // Two payloads are installed and one is skipped, which leaves "early".
        EXPECT_EQ(summary.checked, 1u) << "only the other payload";
        // The one left in effect is the file's last writer now.
        EXPECT_EQ(summary.drifted, std::vector<std::string>{"early"});
    }
}

TEST(Verification, OnlyAWholePassAsksTheConsumers) {
    Fixture f;
    ASSERT_TRUE(writeFile(kShared, "late content\n", 0644));
    ParsedProfile profile;
    profile.id = "com.example.firewall";
    profile.uuid = "profile-firewall";
    const ParsedPayload firewall = nimbalos::test::payloadFromYaml("{type: firewall, uuid: firewall, enabled: true}");
    profile.payloads.push_back(firewall);
    ASSERT_TRUE(f.store.save(profile));
    f.ownership.install(nullptr, profile);
    StepReport report;
    report.written.push_back({kShared, sha256Of("late content\n")});
    // Applied at 50, before the other two, so "late" stays the last writer. The file holds what
    // all expect of it, which leaves the live check as the one thing that can fail.
    f.status.recordApply(profile.uuid, firewall, PayloadState::APPLIED, report, 50);
    // The table is gone: the listing fails.
    std::vector<std::string> ran;
    // 1 << 8 is the wait status of a command that exited with 1. Each command is noted, so the
    // test can tell a pass that asks from one that does not.
    setCommandRunner(nimbalos::test::statusRunner([&](const std::string& cmd) {
        ran.push_back(cmd);
        return 1 << 8;
    }));
    EXPECT_EQ(f.drifted(false), std::vector<std::string>{}) << "a changed folder compares files only";
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(f.drifted(true), std::vector<std::string>{"firewall"});
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_NE(ran[0].find("nft list table inet nimbalos_fw"), std::string::npos) << ran[0];
    EXPECT_EQ(f.status.record("profile-firewall").find("firewall")->reason,
              "the nftables table inet nimbalos_fw is not loaded");
    // The runner is shared by the whole process and its lambda refers to the local `ran`, so it
    // must not outlive this test.
    setCommandRunner({});
}

}  // namespace
