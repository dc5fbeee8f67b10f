#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirewallHandler.h"
#include "PayloadHandlers.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kRules[] = "/etc/nftables.d/nimbalos.nft";
const std::vector<std::string> kApplyCommands = {"nft -f /etc/nftables.d/nimbalos.nft 2>/dev/null",
                                                 "systemctl enable nftables 2>/dev/null"};

// The input chain's lines between its opening and closing braces.
std::string inputChain(const std::string& ruleset) {
    const size_t begin = ruleset.find("  chain input {\n");
    const size_t end = ruleset.find("  }\n", begin);
    if (begin == std::string::npos || end == std::string::npos) return "<no input chain>";
    return ruleset.substr(begin + 16, end - begin - 16);
}

struct RulesetCase {
    const char* name;
    bool block;
    bool stealth;
    const char* input;
};

const RulesetCase kRulesetCases[] = {
    {"accepting, no rules", false, false, "    type filter hook input priority 0; policy accept;\n"},
    {"stealth alone has no effect", false, true, "    type filter hook input priority 0; policy accept;\n"},
    {"dropping with icmp", true, false,
     "    type filter hook input priority 0; policy drop;\n"
     "    ct state established,related accept\n"
     "    iif lo accept\n"
     "    ip protocol icmp accept\n"},
    {"dropping stealthily", true, true,
     "    type filter hook input priority 0; policy drop;\n"
     "    ct state established,related accept\n"
     "    iif lo accept\n"},
};

class FirewallRuleset : public ::testing::TestWithParam<RulesetCase> {};

TEST_P(FirewallRuleset, InputChainFollowsTheSwitches) {
    EXPECT_EQ(inputChain(renderFirewallRuleset(GetParam().block, GetParam().stealth)), GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(, FirewallRuleset, ::testing::ValuesIn(kRulesetCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(FirewallRulesetText, IsTheWholeTableAndEmptiesItBeforeRefilling) {
    EXPECT_EQ(renderFirewallRuleset(true, false),
              "# NimbalOS managed firewall \u2014 do not edit\n"
              "table inet nimbalos_fw\n"
              "flush table inet nimbalos_fw\n"
              "table inet nimbalos_fw {\n"
              "  chain input {\n"
              "    type filter hook input priority 0; policy drop;\n"
              "    ct state established,related accept\n"
              "    iif lo accept\n"
              "    ip protocol icmp accept\n"
              "  }\n"
              "  chain forward {\n"
              "    type filter hook forward priority 0; policy accept;\n"
              "  }\n"
              "  chain output {\n"
              "    type filter hook output priority 0; policy accept;\n"
              "  }\n"
              "}\n");
}

struct ApplyCase {
    const char* name;
    const char* yaml;
    bool installs;
    bool block;
    bool stealth;
};

const ApplyCase kApplyCases[] = {
    {"enabled absent", "{type: firewall, uuid: fw1, block-all-incoming: true}", false, false, false},
    {"enabled false", "{type: firewall, uuid: fw1, enabled: false}", false, false, false},
    {"enabled yes is false", "{type: firewall, uuid: fw1, enabled: yes}", false, false, false},
    {"enabled 1 is true", "{type: firewall, uuid: fw1, enabled: 1}", true, false, false},
    {"enabled alone", "{type: firewall, uuid: fw1, enabled: true}", true, false, false},
    {"blocking", "{type: firewall, uuid: fw1, enabled: true, block-all-incoming: true}", true, true, false},
    {"blocking stealthily",
     "{type: firewall, uuid: fw1, enabled: true, block-all-incoming: true, stealth-mode: true}", true, true, true},
    // Only the three switches count: nothing else of the payload reaches the ruleset.
    {"hostile switches are false",
     "{type: firewall, uuid: fw1, enabled: true, block-all-incoming: \"true; flush ruleset\","
     " stealth-mode: \"1 }\\ntable ip x { chain y { type filter hook input priority 0; policy drop; } }\"}",
     true, false, false},
    {"ports, addresses and rules are ignored",
     "{type: firewall, uuid: fw1, enabled: true, ports: [\"22 accept; }\", \"$(reboot)\"],"
     " address: \"`reboot`\\n  chain evil {\", rules: {accept: \"'; drop\"}}",
     true, false, false},
};

class FirewallApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(FirewallApply, WritesAndLoadsTheRulesetOnlyWhenEnabled) {
    TempRoot root;
    const ParsedPayload payload = payloadFromYaml(GetParam().yaml);
    ASSERT_EQ(payload.type, "firewall");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_TRUE(FirewallHandler().apply(payload));
    if (!GetParam().installs) {
        EXPECT_FALSE(fileExists(kRules));
        EXPECT_FALSE(fileExists("/etc/nftables.d"));
        EXPECT_TRUE(commands.commands().empty());
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        return;
    }
    EXPECT_EQ(readText(root.at(kRules)), renderFirewallRuleset(GetParam().block, GetParam().stealth));
    EXPECT_EQ(fileMode(root.at(kRules)), 0644u);
    EXPECT_EQ(fileMode(root.at("/etc/nftables.d")), 0755u);
    EXPECT_EQ(commands.commands(), kApplyCommands);
    EXPECT_TRUE(log.contains("[FirewallHandler] applied nftables rules", LOG_INFO));
}

INSTANTIATE_TEST_SUITE_P(, FirewallApply, ::testing::ValuesIn(kApplyCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(FirewallApplyFailures, StillReportSuccess) {
    TempRoot root;
    CommandRecorder commands(256);
    LogCapture log;
    makeDirs("/etc", 0755);
    writeText(root.at("/etc/nftables.d"), "a file where the directory should be");
    EXPECT_TRUE(FirewallHandler().apply(payloadFromYaml("{type: firewall, uuid: fw1, enabled: true}")));
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot write", LOG_ERR)) << log.dump();
    EXPECT_TRUE(log.contains("nimbalprofiled: command exited 256: nft -f", LOG_WARNING)) << log.dump();
    EXPECT_EQ(commands.commands(), kApplyCommands);
}

TEST(FirewallRevert, DeletesTheTableAndRemovesTheFileEvenWhenTheTableIsMissing) {
    TempRoot root;
    const ParsedPayload payload = payloadFromYaml("{type: firewall, uuid: fw1, enabled: true}");
    {
        CommandRecorder applying;
        FirewallHandler().apply(payload);
    }
    CommandRecorder commands(256);
    LogCapture log;
    FirewallHandler().revert(payload);
    EXPECT_EQ(commands.commands(), std::vector<std::string>{"nft delete table inet nimbalos_fw 2>/dev/null"});
    EXPECT_TRUE(log.contains("nimbalprofiled: command exited 256: nft delete table", LOG_WARNING));
    EXPECT_FALSE(fileExists(kRules));
    EXPECT_TRUE(fileExists("/etc/nftables.d"));
}

}  // namespace
