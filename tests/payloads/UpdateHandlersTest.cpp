#include <gtest/gtest.h>

#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "payloads/UpdateHandlers.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using nimbalos::test::payloadFromYaml;
using nimbalos::test::readText;

namespace {

const char kRestart[] = "systemctl restart systemd-timesyncd";

struct PolicyCase {
    const char* name;
    const char* keys;
    bool check, download, install;
    int days;
};

const PolicyCase kPolicyCases[] = {
    {"no keys", "", true, true, false, 0},
    {"check only", "automatic: {check: true}", true, false, false, 0},
    {"empty automatic", "automatic: {}", false, false, false, 0},
    {"everything on", "automatic: {check: true, download: true, install-os-updates: true}", true, true, true, 0},
    {"only true counts", "automatic: {check: yes, download: 1, install-os-updates: TRUE}", false, false, false, 0},
    {"zero days", "deferral: {os-updates-days: 0}", true, true, false, 0},
    {"fourteen days", "deferral: {os-updates-days: 14}", true, true, false, 14},
    {"three digits at most", "deferral: {os-updates-days: 1000}", true, true, false, 100},
    {"days that are a word", "deferral: {os-updates-days: soon}", true, true, false, 0},
    {"days as a list", "deferral: {os-updates-days: [7]}", true, true, false, 0},
    {"negative days", "deferral: {os-updates-days: -5}", true, true, false, -5},
};

class UpdatePolicyReading : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(UpdatePolicyReading, ReadsSwitchesAndDays) {
    const PolicyCase& c = GetParam();
    const ParsedPayload p =
        payloadFromYaml(std::string("{type: software-update, uuid: su-1") + (*c.keys ? ", " : "") + c.keys + "}");
    ASSERT_EQ(p.type, "software-update");
    const UpdatePolicy policy = readUpdatePolicy(p.tree);
    EXPECT_EQ(policy.check, c.check);
    EXPECT_EQ(policy.download, c.download);
    EXPECT_EQ(policy.install, c.install);
    EXPECT_EQ(policy.deferralDays, c.days);
}

INSTANTIATE_TEST_SUITE_P(, UpdatePolicyReading, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

TEST(AptPeriodic, WritesTheThreeSwitches) {
    UpdatePolicy p;
    p.check = true;
    p.download = false;
    p.install = true;
    EXPECT_EQ(renderAptPeriodic(p),
              "// NimbalOS managed \u2014 do not edit\n"
              "APT::Periodic::Update-Package-Lists \"1\";\n"
              "APT::Periodic::Download-Upgradeable-Packages \"0\";\n"
              "APT::Periodic::Unattended-Upgrade \"1\";\n");
    EXPECT_EQ(renderAptUnattended(),
              "// NimbalOS managed\n"
              "Unattended-Upgrade::MinimalSteps \"true\";\n"
              "Unattended-Upgrade::InstallOnShutdown \"false\";\n");
}

class UpdateApply : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(makeDirs("/etc/apt/apt.conf.d", 0755)); }

    nimbalos::test::TempRoot mRoot;
    nimbalos::test::CommandRecorder mCommands;
    nimbalos::test::LogCapture mLog;
    SoftwareUpdateHandler mHandler;
};

TEST_F(UpdateApply, WritesTheUnattendedFileOnlyWithDeferralAndRevertRemovesBoth) {
    const ParsedPayload plain = payloadFromYaml("{type: software-update, uuid: su-1}");
    ASSERT_TRUE(mHandler.apply(plain));
    EXPECT_TRUE(mLog.contains("[SoftwareUpdateHandler] applied update policy", LOG_INFO));
    EXPECT_TRUE(fileExists("/etc/apt/apt.conf.d/99-nimbalos-update"));
    EXPECT_FALSE(fileExists("/etc/apt/apt.conf.d/51-nimbalos-unattended"));

    const ParsedPayload deferred =
        payloadFromYaml("{type: software-update, uuid: su-2, deferral: {os-updates-days: 14}}");
    ASSERT_TRUE(mHandler.apply(deferred));
    const std::string unattended = readText(mRoot.at("/etc/apt/apt.conf.d/51-nimbalos-unattended"));
    EXPECT_EQ(unattended, renderAptUnattended());
    EXPECT_EQ(unattended.find("14"), std::string::npos);
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at("/etc/apt/apt.conf.d/99-nimbalos-update")), 0644u);

    // A later policy without deferral leaves the earlier unattended file.
    ASSERT_TRUE(mHandler.apply(plain));
    EXPECT_TRUE(fileExists("/etc/apt/apt.conf.d/51-nimbalos-unattended"));

    mHandler.revert(plain);
    EXPECT_FALSE(fileExists("/etc/apt/apt.conf.d/99-nimbalos-update"));
    EXPECT_FALSE(fileExists("/etc/apt/apt.conf.d/51-nimbalos-unattended"));
    EXPECT_TRUE(mCommands.commands().empty());
}

TEST(UpdateApplyFailures, AnUnwritableAptFolderFailsTheApply) {
    nimbalos::test::TempRoot root;
    nimbalos::test::LogCapture log;
    EXPECT_FALSE(SoftwareUpdateHandler().apply(payloadFromYaml("{type: software-update, uuid: su-1}")));
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot write", LOG_ERR)) << log.dump();
    EXPECT_FALSE(log.contains("[SoftwareUpdateHandler] applied update policy")) << log.dump();
}

struct ServerCase {
    const char* name;
    const char* yaml;  // the value of `server` in the document
    bool ok;
    const char* ntp;
};

const ServerCase kServerCases[] = {
    {"one host", "ntp.example.com", true, "ntp.example.com"},
    {"list of two", "[a.example, b.example]", true, "a.example b.example"},
    {"list of one", "[a.example]", true, "a.example"},
    {"blank separated text", "'a.example b.example'", true, "a.example b.example"},
    {"shell characters stay data", "\"x;$(reboot)`id`'\"", true, "x;$(reboot)`id`'"},
    {"line feed", "\"a\\nb\"", false, ""},
    {"trailing backslash would join the next line", "'a\\'", false, ""},
    {"raw carriage return", "\"a\\r[Time]\"", false, ""},
    {"line feed inside a list item", "[\"a\\n[Time]\"]", false, ""},
    {"a mapping is no server", "{host: a.example}", false, ""},
    {"a list holding a mapping is no list of servers", "[a.example, {host: b.example}]", false, ""},
};

class TimeServers : public ::testing::TestWithParam<ServerCase> {};

TEST_P(TimeServers, ReadsOneLineOfServers) {
    const ServerCase& c = GetParam();
    const ParsedPayload p = payloadFromYaml(std::string("{type: time-server, uuid: ts-1, server: ") + c.yaml + "}");
    const Value* server = p.tree.find("server");
    ASSERT_NE(server, nullptr) << c.yaml;
    std::vector<std::string> servers;
    ASSERT_EQ(readTimeServers(*server, servers), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(renderTimesyncdConf(servers), std::string("[Time]\nNTP=\nNTP=") + c.ntp +
                                                "\nFallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n");
}

INSTANTIATE_TEST_SUITE_P(, TimeServers, ::testing::ValuesIn(kServerCases),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

TEST(JsonStringList, ReadsCompactListsOfStrings) {
    std::vector<std::string> items{"left alone"};
    EXPECT_TRUE(jsonStringList("[]", items));
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(jsonStringList("[\"a\\\"b\",\"c\\\\d\",\"e\\nf\"]", items));
    EXPECT_EQ(items, (std::vector<std::string>{"a\"b", "c\\d", "e\nf"}));
    for (const char* bad :
         {"", "[", "\"a\"", "[\"a\",]", "[\"a\"", "[\"a\"\"b\"]", "[{\"a\":\"b\"}]", "[\"a\",\"b\"]x"}) {
        items = {"kept"};
        EXPECT_FALSE(jsonStringList(bad, items)) << bad;
        EXPECT_EQ(items, std::vector<std::string>{"kept"}) << bad;
    }
}

class TimeApply : public ::testing::Test {
protected:
    nimbalos::test::TempRoot mRoot;
    nimbalos::test::CommandRecorder mCommands;
    nimbalos::test::LogCapture mLog;
    TimeServerHandler mHandler;
};

TEST_F(TimeApply, WritesTheDropInRestartsAndRevertUndoes) {
    const ParsedPayload p = payloadFromYaml("{type: time-server, uuid: ts-1, server: ntp.example.com}");
    ASSERT_TRUE(mHandler.apply(p));
    const std::string conf = mRoot.at("/etc/systemd/timesyncd.conf.d/nimbalos.conf");
    EXPECT_EQ(readText(conf),
              "[Time]\nNTP=\nNTP=ntp.example.com\nFallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n");
    EXPECT_EQ(nimbalos::test::fileMode(conf), 0644u);
    EXPECT_EQ(mCommands.commands(), std::vector<std::string>{kRestart});
    EXPECT_TRUE(mLog.contains("[TimeServerHandler] NTP=ntp.example.com", LOG_INFO));

    mHandler.revert(p);
    EXPECT_FALSE(fileExists("/etc/systemd/timesyncd.conf.d/nimbalos.conf"));
    EXPECT_FALSE(fileExists("/etc/systemd/timesyncd.conf.d"));
    EXPECT_EQ(mCommands.commands(), (std::vector<std::string>{kRestart, kRestart}));
}

TEST_F(TimeApply, RevertKeepsAFolderThatHoldsOtherDropIns) {
    const ParsedPayload p = payloadFromYaml("{type: time-server, uuid: ts-1, server: ntp.example.com}");
    ASSERT_TRUE(mHandler.apply(p));
    nimbalos::test::writeText(mRoot.at("/etc/systemd/timesyncd.conf.d/site.conf"), "[Time]\nNTP=site\n");
    mHandler.revert(p);
    EXPECT_EQ(readText(mRoot.at("/etc/systemd/timesyncd.conf.d/site.conf")), "[Time]\nNTP=site\n");
}

TEST(TimeApplyFailures, ADaemonThatDoesNotRestartFailsTheApplyNamingThePackage) {
    nimbalos::test::TempRoot root;
    nimbalos::test::CommandRecorder commands(5 << 8);
    nimbalos::test::LogCapture log;
    EXPECT_FALSE(TimeServerHandler().apply(payloadFromYaml("{type: time-server, uuid: ts-1, server: ntp.example}")));
    EXPECT_EQ(commands.commands(), std::vector<std::string>{kRestart});
    EXPECT_TRUE(log.contains("[TimeServerHandler] systemd-timesyncd did not restart (package systemd-timesyncd)",
                             LOG_ERR))
        << log.dump();
    EXPECT_FALSE(log.contains("[TimeServerHandler] NTP=")) << log.dump();
}

TEST(TimeApplyFailures, AnUnwritableDropInFailsWithoutARestart) {
    nimbalos::test::TempRoot root;
    ASSERT_TRUE(makeDirs("/etc", 0755));
    nimbalos::test::writeText(root.at("/etc/systemd"), "a file where the folder should be\n");
    nimbalos::test::CommandRecorder commands;
    nimbalos::test::LogCapture log;
    EXPECT_FALSE(TimeServerHandler().apply(payloadFromYaml("{type: time-server, uuid: ts-1, server: ntp.example}")));
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_TRUE(log.contains("[TimeServerHandler] cannot create /etc/systemd/timesyncd.conf.d", LOG_ERR)) << log.dump();
}

TEST_F(TimeApply, AListIsWrittenAsBlankSeparatedServers) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: time-server, uuid: ts-1, server: [a.example, b.example]}")));
    EXPECT_NE(readText(mRoot.at("/etc/systemd/timesyncd.conf.d/nimbalos.conf")).find("\nNTP=a.example b.example\n"),
              std::string::npos);
    EXPECT_TRUE(mLog.contains("[TimeServerHandler] NTP=[\"a.example\",\"b.example\"]", LOG_INFO));
}

TEST_F(TimeApply, NoServerDoesNothing) {
    for (const char* yaml : {"{type: time-server, uuid: ts-1}", "{type: time-server, uuid: ts-1, server: ''}"}) {
        EXPECT_TRUE(mHandler.apply(payloadFromYaml(yaml))) << yaml;
        EXPECT_FALSE(fileExists("/etc/systemd/timesyncd.conf.d")) << yaml;
    }
    EXPECT_TRUE(mCommands.commands().empty());
}

TEST_F(TimeApply, RefusesAServerThatWouldBreakItsLine) {
    EXPECT_FALSE(mHandler.apply(payloadFromYaml("{type: time-server, uuid: ts-1, server: \"a\\r[Time]\"}")));
    EXPECT_FALSE(mHandler.apply(payloadFromYaml("{type: time-server, uuid: ts-1, server: 'pool\\'}")));
    EXPECT_FALSE(fileExists("/etc/systemd/timesyncd.conf.d/nimbalos.conf"));
    EXPECT_TRUE(mCommands.commands().empty());
    EXPECT_TRUE(mLog.contains("[TimeServerHandler] refused", LOG_ERR));
}

}  // namespace
