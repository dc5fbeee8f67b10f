/*
 * Applies the firewall handler to the sandbox's kernel and judges it by what nft lists afterwards.
 * The handler's commands pass through the runner that SetUp installs, which runs nft for real and
 * answers systemctl itself. Expected texts follow nft's own listing format, tabs included, not the
 * layout of the ruleset file. The table outlives a test unless it is reverted, so TearDown reverts
 * first and only then gives up the runner.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConsumerSupport.h"
#include "payloads/FirewallHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An empty string means nft failed, as it does when the table does not exist; callers use it to
// test for absence.
std::string listTable() {
    std::string out;
    return capture("nft list table inet nimbalos_fw", out) == 0 ? out : "";
}

// The sandbox runs no systemd: nft runs for real, systemctl is recorded and
// answers as a system whose nftables.service is enabled would.
class FirewallConsumer : public ::testing::Test {
protected:
    void SetUp() override {
        setCommandRunner(statusRunner([this](const std::string& cmd) {
            // The exit code moves into the high byte, where a wait status keeps it: exit code 1
            // becomes 256. The rfind from position 0 is a prefix test.
            if (cmd.rfind("systemctl ", 0) != 0) return shell(cmd) << 8;
            mUnitCommands.push_back(cmd);
            return 0;
        }));
    }
    void TearDown() override {
        // Has to come before the runner is reset, or the revert's systemctl calls would no longer
        // be intercepted.
        FirewallHandler().revert(payloadFromYaml("{type: firewall, uuid: fw}"));
        setCommandRunner({});
    }

    std::vector<std::string> mUnitCommands;
};

TEST_F(FirewallConsumer, NftChecksEveryVariantOfTheRuleset) {
    TempDir dir;
    for (const bool block : {false, true}) {
        for (const bool stealth : {false, true}) {
            // Names the variant in a failure: "01" is block off, stealth on.
            SCOPED_TRACE(std::to_string(block) + std::to_string(stealth));
            const std::string path = dir.path() + "/rules.nft";
            writeText(path, renderFirewallRuleset(block, stealth));
            std::string out;
            // With -c nft only checks the file and loads nothing, so the four variants do not
            // affect each other.
            EXPECT_EQ(capture("nft -c -f " + path, out), 0) << out;
        }
    }
}

TEST_F(FirewallConsumer, ApplyLoadsTheTableWithItsThreeChains) {
    ASSERT_TRUE(FirewallHandler().apply(
        payloadFromYaml("{type: firewall, uuid: fw, enabled: true, block-all-incoming: true}")));
    const std::string table = listTable();
    // The whole chain is matched in one piece, so an extra rule or a different order fails as well
    // as a missing one.
    EXPECT_NE(table.find("chain input {\n\t\ttype filter hook input priority filter; policy drop;\n"
                         "\t\tct state established,related accept\n\t\tiif \"lo\" accept\n"
                         "\t\tip protocol icmp accept\n\t}"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("chain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n\t}"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("chain output {\n\t\ttype filter hook output priority filter; policy accept;\n\t}"),
              std::string::npos)
        << table;
}

TEST_F(FirewallConsumer, ApplyingAgainReplacesTheRulesInsteadOfAddingThem) {
    ASSERT_TRUE(FirewallHandler().apply(
        payloadFromYaml("{type: firewall, uuid: fw, enabled: true, block-all-incoming: true}")));
    ASSERT_TRUE(FirewallHandler().apply(
        payloadFromYaml("{type: firewall, uuid: fw, enabled: true, block-all-incoming: true, stealth-mode: true}")));
    const std::string table = listTable();
    // Loading a file into an existing table appends its rules, so without clearing the table first
    // this count would be 2. The ICMP rule of the first apply has to vanish because stealth mode
    // leaves it out.
    EXPECT_EQ(count(table, "ct state established,related accept"), 1u) << table;
    EXPECT_EQ(count(table, "iif \"lo\" accept"), 1u) << table;
    EXPECT_EQ(count(table, "icmp"), 0u) << table;
}

TEST_F(FirewallConsumer, HostileValuesAddNoRuleAndNoTable) {
    // "true; flush ruleset" is a string, not the boolean true, so blocking stays off and the input
    // policy is accept. The \n in the address becomes a real line break, which would put the evil
    // table on a line of its own if it were copied into the ruleset.
    ASSERT_TRUE(FirewallHandler().apply(payloadFromYaml(
        "{type: firewall, uuid: fw, enabled: true, block-all-incoming: \"true; flush ruleset\","
        " ports: [\"22 accept; }\"], address: \"$(touch /tmp/pwned)`touch /tmp/pwned`\\n table ip evil {}\"}")));
    const std::string table = listTable();
    EXPECT_NE(table.find("policy accept;"), std::string::npos) << table;
    EXPECT_EQ(count(table, "accept\n"), 0u) << table;  // rule lines; policies end in a semicolon
    std::string tables;
    capture("nft list tables", tables);
    // Comparing the full list shows both that our table is there and that no other was added.
    EXPECT_EQ(tables, "table inet nimbalos_fw\n");
    EXPECT_FALSE(fileExists("/tmp/pwned"));
}

TEST_F(FirewallConsumer, RevertRemovesTheTableAndTheFile) {
    const ParsedPayload payload = payloadFromYaml("{type: firewall, uuid: fw, enabled: true}");
    ASSERT_TRUE(FirewallHandler().apply(payload));
    // Makes sure there is a table to remove; otherwise its absence after the revert would prove
    // nothing.
    ASSERT_NE(listTable(), "");
    FirewallHandler().revert(payload);
    std::string out;
    EXPECT_NE(capture("nft list table inet nimbalos_fw", out), 0) << out;
    EXPECT_FALSE(fileExists("/etc/nftables.d/nimbalos.nft"));
}

// What nftables.service does when it starts or restarts, then what the
// package's unit runs after it.
TEST_F(FirewallConsumer, ThePackageUnitLoadsTheTableAgainAfterNftablesFlushedTheRuleset) {
    ASSERT_TRUE(FirewallHandler().apply(
        payloadFromYaml("{type: firewall, uuid: fw, enabled: true, block-all-incoming: true}")));
    const std::string before = listTable();
    ASSERT_NE(before, "");
    ASSERT_EQ(shell("nft flush ruleset"), 0);
    // Confirms that the flush took the table, so that the listing compared below can only come
    // from the unit's command.
    ASSERT_EQ(listTable(), "");
    const std::string unit = readText(sourceDir() + "/packaging/nimbalprofiled-firewall.service");
    const size_t at = unit.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos) << unit;
    // "\nExecStart=" is 11 characters, so the command starts at at + 11. The search for the line's
    // end starts at at + 1 to skip the leading newline: with at = 100 and the end at 150 the
    // length is 39.
    const std::string execStart = unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);
    std::string out;
    EXPECT_EQ(capture(execStart, out), 0) << execStart << ": " << out;
    EXPECT_EQ(listTable(), before);
    // PartOf passes a stop or restart of nftables.service on to this unit, After makes it load
    // once the flush is done, and the condition skips it when revert has removed the file.
    EXPECT_NE(unit.find("\nPartOf=nftables.service\n"), std::string::npos);
    EXPECT_NE(unit.find("\nAfter=nftables.service\n"), std::string::npos);
    EXPECT_NE(unit.find("\nConditionPathExists=/etc/nftables.d/nimbalos.nft\n"), std::string::npos);
}

}  // namespace
