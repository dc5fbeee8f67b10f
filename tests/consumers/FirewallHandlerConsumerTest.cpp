#include <gtest/gtest.h>

#include <string>

#include "ConsumerSupport.h"
#include "FirewallHandler.h"
#include "PayloadHandlers.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string listTable() {
    std::string out;
    return capture("nft list table inet nimbalos_fw", out) == 0 ? out : "";
}

class FirewallConsumer : public ::testing::Test {
protected:
    void TearDown() override { FirewallHandler().revert(payloadFromYaml("{type: firewall, uuid: fw}")); }
};

TEST_F(FirewallConsumer, NftChecksEveryVariantOfTheRuleset) {
    TempDir dir;
    for (const bool block : {false, true}) {
        for (const bool stealth : {false, true}) {
            SCOPED_TRACE(std::to_string(block) + std::to_string(stealth));
            const std::string path = dir.path() + "/rules.nft";
            writeText(path, renderFirewallRuleset(block, stealth));
            std::string out;
            EXPECT_EQ(capture("nft -c -f " + path, out), 0) << out;
        }
    }
}

TEST_F(FirewallConsumer, ApplyLoadsTheTableWithItsThreeChains) {
    ASSERT_TRUE(FirewallHandler().apply(
        payloadFromYaml("{type: firewall, uuid: fw, enabled: true, block-all-incoming: true}")));
    const std::string table = listTable();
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
    ASSERT_TRUE(FirewallHandler().apply(payloadFromYaml(
        "{type: firewall, uuid: fw, enabled: true, block-all-incoming: true, stealth-mode: true}")));
    const std::string table = listTable();
    EXPECT_EQ(count(table, "ct state established,related accept"), 1u) << table;
    EXPECT_EQ(count(table, "iif \"lo\" accept"), 1u) << table;
    EXPECT_EQ(count(table, "icmp"), 0u) << table;
}

TEST_F(FirewallConsumer, HostileValuesAddNoRuleAndNoTable) {
    ASSERT_TRUE(FirewallHandler().apply(payloadFromYaml(
        "{type: firewall, uuid: fw, enabled: true, block-all-incoming: \"true; flush ruleset\","
        " ports: [\"22 accept; }\"], address: \"$(touch /tmp/pwned)`touch /tmp/pwned`\\n table ip evil {}\"}")));
    const std::string table = listTable();
    EXPECT_NE(table.find("policy accept;"), std::string::npos) << table;
    EXPECT_EQ(count(table, "accept\n"), 0u) << table;  // rule lines; policies end in a semicolon
    std::string tables;
    capture("nft list tables", tables);
    EXPECT_EQ(tables, "table inet nimbalos_fw\n");
    EXPECT_FALSE(fileExists("/tmp/pwned"));
}

TEST_F(FirewallConsumer, RevertRemovesTheTableAndTheFile) {
    const ParsedPayload payload = payloadFromYaml("{type: firewall, uuid: fw, enabled: true}");
    ASSERT_TRUE(FirewallHandler().apply(payload));
    ASSERT_NE(listTable(), "");
    FirewallHandler().revert(payload);
    std::string out;
    EXPECT_NE(capture("nft list table inet nimbalos_fw", out), 0) << out;
    EXPECT_FALSE(fileExists("/etc/nftables.d/nimbalos.nft"));
}

}  // namespace
