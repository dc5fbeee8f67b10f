#include <gtest/gtest.h>

#include "PasscodeHandler.h"
#include "PayloadHandlers.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using nimbalos::test::payloadFromYaml;

namespace {

const char kHeader[] = "# Managed by nimbalprofiled \u2014 do not edit manually\n";

struct PolicyCase {
    const char* name;
    const char* yaml;  // the payload's keys besides type and uuid, as a flow mapping body
    const char* pwquality;
    const char* snippet;
    const char* faillock;  // nullptr: no faillock file
};

const PolicyCase kPolicyCases[] = {
    {"empty payload", "", "minlen = 6\n", "", nullptr},
    {"allow simple false", "allow-simple: false", "minlen = 6\nmaxrepeat = 2\nmaxsequence = 2\n", "", nullptr},
    {"allow simple no counts as false", "allow-simple: no", "minlen = 6\nmaxrepeat = 2\nmaxsequence = 2\n", "",
     nullptr},
    {"allow simple one stays simple", "allow-simple: 1", "minlen = 6\n", "", nullptr},
    {"complexity and alphanumeric", "min-length: 12, min-complex-chars: 3, require-alphanumeric: true",
     "minlen = 12\nminclass = 3\ndcredit = -1\nucredit = -1\n", "", nullptr},
    {"lockout with unlock time", "max-failed-attempts: 5, inactivity-minutes: 15", "minlen = 6\n", "",
     "deny = 5\nunlock_time = 900\n"},
    {"lockout without unlock time", "max-failed-attempts: 3", "minlen = 6\n", "", "deny = 3\n"},
    {"inactivity alone has no effect", "inactivity-minutes: 15", "minlen = 6\n", "", nullptr},
    {"history adds the two comments", "history: 4",
     "minlen = 6\n# remember=4 set in /etc/pam.d/common-password\n", "# PASS_REUSE_LIMIT=4\n", nullptr},
    {"max age", "max-age-days: 90", "minlen = 6\n", "PASS_MAX_DAYS\t90\n", nullptr},
    {"negative length written as given", "min-length: -3, min-complex-chars: -1", "minlen = -3\n", "", nullptr},
    {"trailing text ignored", "min-length: 12chars, max-age-days: ' 30'", "minlen = 12\n", "PASS_MAX_DAYS\t30\n",
     nullptr},
    {"word takes the default", "min-length: twelve, max-failed-attempts: many", "minlen = 6\n", "", nullptr},
    {"out of range takes the default", "min-length: 99999999999, inactivity-minutes: 99999999999", "minlen = 6\n",
     "", nullptr},
    {"large unlock time does not wrap", "max-failed-attempts: 1, inactivity-minutes: 2147483647", "minlen = 6\n", "",
     "deny = 1\nunlock_time = 128849018820\n"},
    {"mapping value takes the default", "min-length: {a: 1}", "minlen = 6\n", "", nullptr},
};

class PasscodeRendering : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PasscodeRendering, WritesTheThreeFiles) {
    const PolicyCase& c = GetParam();
    const ParsedPayload payload = payloadFromYaml(std::string("{type: passcode, uuid: pc-1") +
                                                  (*c.yaml ? ", " : "") + c.yaml + "}");
    ASSERT_EQ(payload.type, "passcode");
    const PasswordPolicy policy = PasscodeHandler::readPolicy(payload);
    EXPECT_EQ(renderPwqualityConf(policy), std::string(kHeader) + c.pwquality);
    EXPECT_EQ(renderLoginDefsSnippet(policy), std::string("# nimbalprofiled managed\n") + c.snippet);
    if (c.faillock) {
        EXPECT_GT(policy.maxFailedAttempts, 0);
        EXPECT_EQ(renderFaillockConf(policy), std::string("# Managed by nimbalprofiled\n") + c.faillock);
    } else {
        EXPECT_LE(policy.maxFailedAttempts, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(, PasscodeRendering, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

TEST(PasscodeHandler, WarnsAboutANumberThatDoesNotConvert) {
    nimbalos::test::LogCapture log;
    const PasswordPolicy p = PasscodeHandler::readPolicy(payloadFromYaml("{type: passcode, uuid: u, history: x}"));
    EXPECT_EQ(p.history, 0);
    EXPECT_TRUE(log.contains("[PasscodeHandler] history is not a number, using 0", LOG_WARNING)) << log.dump();
}

struct IntCase {
    const char* text;
    bool ok;
    int value;
};

const IntCase kIntCases[] = {
    {"42", true, 42},          {"  7", true, 7},         {"-5", true, -5},       {"+3", true, 3},
    {"12abc", true, 12},       {"0x10", true, 0},        {"", false, 0},         {"abc", false, 0},
    {"-", false, 0},           {"2147483647", true, 2147483647}, {"2147483648", false, 0},
    {"-2147483649", false, 0}, {"99999999999999999999999", false, 0},
};

TEST(ToInt, ConvertsLikeStrtolWithinIntRange) {
    for (const IntCase& c : kIntCases) {
        int value = 0;
        EXPECT_EQ(toInt(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ToInt, LeavesTheOutputAloneOnFailure) {
    int value = 9;
    EXPECT_FALSE(toInt("none", value));
    EXPECT_EQ(value, 9);
}

class PasscodeApply : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(makeDirs("/etc/nimbalprofiled", 0755)); }

    nimbalos::test::TempRoot mRoot;
    nimbalos::test::CommandRecorder mCommands;
    nimbalos::test::LogCapture mLog;
    PasscodeHandler mHandler;
};

TEST_F(PasscodeApply, WritesFilesWithTheirModesAndRevertRemovesThem) {
    const ParsedPayload p = payloadFromYaml(
        "{type: passcode, uuid: pc-1, min-length: 10, max-failed-attempts: 5, inactivity-minutes: 15, history: 2}");
    ASSERT_TRUE(mHandler.apply(p));
    EXPECT_TRUE(mLog.contains("[PasscodeHandler] applied password policy", LOG_INFO));
    const std::string pwq = mRoot.at("/etc/security/pwquality.conf.d/nimbalos.conf");
    const std::string faillock = mRoot.at("/etc/security/faillock.conf.d/nimbalos.conf");
    const std::string snippet = mRoot.at("/etc/nimbalprofiled/login.defs.snippet");
    EXPECT_EQ(nimbalos::test::fileMode(pwq), 0644u);
    EXPECT_EQ(nimbalos::test::fileMode(faillock), 0644u);
    EXPECT_EQ(nimbalos::test::fileMode(snippet), 0644u);
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at("/etc/security/pwquality.conf.d")), 0755u);
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at("/etc/security/faillock.conf.d")), 0755u);
    EXPECT_NE(nimbalos::test::readText(pwq).find("minlen = 10\n"), std::string::npos);
    EXPECT_NE(nimbalos::test::readText(faillock).find("unlock_time = 900\n"), std::string::npos);
    EXPECT_TRUE(mCommands.commands().empty());

    mHandler.revert(p);
    EXPECT_TRUE(mLog.contains("[PasscodeHandler] reverted password policy", LOG_INFO));
    EXPECT_FALSE(fileExists("/etc/security/pwquality.conf.d/nimbalos.conf"));
    EXPECT_FALSE(fileExists("/etc/security/faillock.conf.d/nimbalos.conf"));
    EXPECT_FALSE(fileExists("/etc/nimbalprofiled/login.defs.snippet"));
    mHandler.revert(p);  // nothing left to remove: still quiet about it
    EXPECT_TRUE(mCommands.commands().empty());
}

TEST_F(PasscodeApply, WritesNoFaillockFileWithoutAnAttemptLimit) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-1}")));
    EXPECT_FALSE(fileExists("/etc/security/faillock.conf.d"));
    EXPECT_TRUE(fileExists("/etc/security/pwquality.conf.d/nimbalos.conf"));
}

TEST_F(PasscodeApply, ASecondPolicyWithoutLimitKeepsTheEarlierFaillockFile) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-1, max-failed-attempts: 4}")));
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-2, min-length: 8}")));
    EXPECT_EQ(nimbalos::test::readText(mRoot.at("/etc/security/faillock.conf.d/nimbalos.conf")),
              "# Managed by nimbalprofiled\ndeny = 4\n");
    EXPECT_NE(nimbalos::test::readText(mRoot.at("/etc/security/pwquality.conf.d/nimbalos.conf")).find("minlen = 8\n"),
              std::string::npos);
}

TEST(PasscodeHandlerWithoutConfigDir, OnlyTheSnippetFails) {
    nimbalos::test::TempRoot root;
    nimbalos::test::LogCapture log;
    PasscodeHandler handler;
    EXPECT_TRUE(handler.apply(payloadFromYaml("{type: passcode, uuid: pc-1}")));
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot write", LOG_ERR));
    EXPECT_TRUE(fileExists("/etc/security/pwquality.conf.d/nimbalos.conf"));
    EXPECT_FALSE(fileExists("/etc/nimbalprofiled/login.defs.snippet"));
}

}  // namespace
