#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "payloads/FirewallHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kRules[] = "/etc/nftables.d/nimbalos.nft";
const char kNftablesRecord[] = "/var/lib/nimbalprofiled/firewall-nftables.state";
const std::vector<std::string> kApplyCommands = {"which nft",
                                                 "nft -f /etc/nftables.d/nimbalos.nft",
                                                 "systemctl is-enabled --quiet nftables",
                                                 "systemctl enable nftables",
                                                 "systemctl add-wants sysinit.target nimbalprofiled-firewall.service",
                                                 "systemctl add-wants nftables.service nimbalprofiled-firewall.service",
                                                 "systemctl start nimbalprofiled-firewall.service"};
const std::vector<std::string> kRevertCommands = {"systemctl disable --now nimbalprofiled-firewall.service",
                                                  "nft list table inet nimbalos_fw",
                                                  "nft delete table inet nimbalos_fw"};

// A root with an /etc.
class FirewallRoot : public TempRoot {
public:
    FirewallRoot() { makeDirs("/etc", 0755); }
};

// Records commands like CommandRecorder; those that begin with `failing`
// exit with status 1.
class ScriptedCommands {
public:
    explicit ScriptedCommands(std::string failing = "") : mFailing(std::move(failing)) {
        setCommandRunner(statusRunner([this](const std::string& cmd) {
            mCommands.push_back(cmd);
            return !mFailing.empty() && cmd.rfind(mFailing, 0) == 0 ? 256 : 0;
        }));
    }
    ~ScriptedCommands() { setCommandRunner({}); }
    ScriptedCommands(const ScriptedCommands&) = delete;
    ScriptedCommands& operator=(const ScriptedCommands&) = delete;
    const std::vector<std::string>& commands() const { return mCommands; }

private:
    std::string mFailing;
    std::vector<std::string> mCommands;
};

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
    {"blocking stealthily", "{type: firewall, uuid: fw1, enabled: true, block-all-incoming: true, stealth-mode: true}",
     true, true, true},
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

TEST_P(FirewallApply, WritesLoadsAndKeepsTheRulesetOnlyWhenEnabled) {
    FirewallRoot root;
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

struct FailureCase {
    const char* name;
    const char* failing;  // the command that fails, "" for none
    bool blockRulesDir;   // a file stands where /etc/nftables.d belongs
    const char* logged;
};

const FailureCase kFailureCases[] = {
    {"ruleset not written", "", true, "nimbalprofiled: cannot create /etc/nftables.d: Not a directory"},
    {"nft rejects the ruleset", "nft -f", false,
     "nimbalprofiled: command failed: nft -f /etc/nftables.d/nimbalos.nft: exit status 1"},
    {"nftables not enabled", "systemctl enable", false, "will not come back after a reboot"},
    {"unit not wanted", "systemctl add-wants", false, "will not come back after a reboot"},
    {"unit not started", "systemctl start", false, "will not come back after a reboot"},
};

class FirewallApplyFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FirewallApplyFailure, IsReportedAsFailure) {
    FirewallRoot root;
    if (GetParam().blockRulesDir) writeText(root.at("/etc/nftables.d"), "a file where the directory should be");
    ScriptedCommands commands(GetParam().failing);
    LogCapture log;
    EXPECT_FALSE(FirewallHandler().apply(payloadFromYaml("{type: firewall, uuid: fw1, enabled: true}")));
    EXPECT_TRUE(log.contains(GetParam().logged)) << log.dump();
    EXPECT_FALSE(log.contains("[FirewallHandler] applied nftables rules")) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, FirewallApplyFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(FirewallApplyWithoutNft, NamesThePackageAndChangesNothing) {
    FirewallRoot root;
    ScriptedCommands commands("which nft");
    LogCapture log;
    EXPECT_FALSE(FirewallHandler().apply(payloadFromYaml("{type: firewall, uuid: fw1, enabled: true}")));
    EXPECT_TRUE(log.contains("[FirewallHandler] nft is missing: install the nftables package", LOG_ERR)) << log.dump();
    EXPECT_EQ(commands.commands(), std::vector<std::string>{"which nft"});
    EXPECT_FALSE(fileExists("/etc/nftables.d"));
}

// nftables.service ends as it was before the first apply, however often the
// firewall was applied in between.
struct EnablementCase {
    const char* name;
    const char* failing;  // "systemctl is-enabled" when nftables was disabled
    std::vector<std::string> restoring;
};

const EnablementCase kEnablementCases[] = {
    {"enabled before stays enabled", "", {}},
    {"disabled before is disabled again", "systemctl is-enabled", {"systemctl disable nftables"}},
};

class FirewallRevert : public ::testing::TestWithParam<EnablementCase> {};

TEST_P(FirewallRevert, RemovesEverythingAndPutsNftablesBack) {
    FirewallRoot root;
    const ParsedPayload payload = payloadFromYaml("{type: firewall, uuid: fw1, enabled: true}");
    {
        ScriptedCommands applying(GetParam().failing);
        ASSERT_TRUE(FirewallHandler().apply(payload));
    }
    {
        CommandRecorder again;  // nftables is enabled by now
        ASSERT_TRUE(FirewallHandler().apply(payload));
        const std::vector<std::string> commands = again.commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "systemctl is-enabled --quiet nftables"), 0);
    }
    CommandRecorder reverting;
    FirewallHandler().revert(payload);
    std::vector<std::string> expected = kRevertCommands;
    expected.insert(expected.end(), GetParam().restoring.begin(), GetParam().restoring.end());
    EXPECT_EQ(reverting.commands(), expected);
    EXPECT_FALSE(fileExists(kRules));
    EXPECT_FALSE(fileExists("/etc/nftables.d"));
    EXPECT_FALSE(fileExists(kNftablesRecord));

    reverting.clear();
    FirewallHandler().revert(payload);  // a second revert touches nftables no more
    EXPECT_EQ(reverting.commands(), kRevertCommands);
}

INSTANTIATE_TEST_SUITE_P(, FirewallRevert, ::testing::ValuesIn(kEnablementCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(FirewallRevertFailedDelete, IsLoggedAndReportedAndTheFileStillGoes) {
    FirewallRoot root;
    const ParsedPayload payload = payloadFromYaml("{type: firewall, uuid: fw1, enabled: true}");
    {
        CommandRecorder applying;
        ASSERT_TRUE(FirewallHandler().apply(payload));
    }
    writeText(root.at("/etc/nftables.d/admin.nft"), "# the administrator's own\n");
    ScriptedCommands commands("nft delete");
    LogCapture log;
    EXPECT_FALSE(FirewallHandler().revert(payload));
    EXPECT_TRUE(log.contains("nimbalprofiled: command failed: nft delete table inet nimbalos_fw: exit status 1",
                             LOG_WARNING))
        << log.dump();
    EXPECT_FALSE(fileExists(kRules));
    EXPECT_TRUE(fileExists("/etc/nftables.d/admin.nft"));  // a folder in use stays
}

struct FirewallReadCase {
    const char* entries;
    bool enabled, blockAllIncoming, stealthMode;
};

const FirewallReadCase kFirewallReadCases[] = {
    {"enabled: true, block-all-incoming: true, stealth-mode: true", true, true, true},
    {"enabled: 1, stealth-mode: yes", true, false, false},
    {"block-all-incoming: true", false, true, false},
    {"enabled: {on: true}", false, false, false},
};

class FirewallReading : public ::testing::TestWithParam<FirewallReadCase> {};

TEST_P(FirewallReading, TakesTheThreeSwitches) {
    const FirewallReadCase& c = GetParam();
    const FirewallSettings s =
        readFirewall(payloadFromYaml(std::string("{type: firewall, uuid: f1, ") + c.entries + "}").tree);
    EXPECT_EQ(s.enabled, c.enabled) << c.entries;
    EXPECT_EQ(s.blockAllIncoming, c.blockAllIncoming) << c.entries;
    EXPECT_EQ(s.stealthMode, c.stealthMode) << c.entries;
}

INSTANTIATE_TEST_SUITE_P(, FirewallReading, ::testing::ValuesIn(kFirewallReadCases));

TEST(FirewallRevertMissingTable, IsNoFailure) {
    FirewallRoot root;
    const ParsedPayload payload = payloadFromYaml("{type: firewall, uuid: fw1, enabled: true}");
    {
        CommandRecorder applying;
        ASSERT_TRUE(FirewallHandler().apply(payload));
    }
    // A flushed ruleset (an nftables restart without our unit) took the table.
    ScriptedCommands commands("nft list");
    LogCapture log;
    EXPECT_TRUE(FirewallHandler().revert(payload));
    EXPECT_EQ(std::count(commands.commands().begin(), commands.commands().end(), "nft delete table inet nimbalos_fw"),
              0);
    EXPECT_FALSE(log.contains("command failed")) << log.dump();
    EXPECT_FALSE(fileExists(kRules));
}

}  // namespace
