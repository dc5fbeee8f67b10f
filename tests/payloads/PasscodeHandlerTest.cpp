#include <gtest/gtest.h>

#include "payloads/PasscodeHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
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
    {"history adds the two comments", "history: 4", "minlen = 6\n# remember=4 set in /etc/pam.d/common-password\n",
     "# PASS_REUSE_LIMIT=4\n", nullptr},
    {"max age", "max-age-days: 90", "minlen = 6\n", "PASS_MAX_DAYS\t90\n", nullptr},
    {"negative length written as given", "min-length: -3, min-complex-chars: -1", "minlen = -3\n", "", nullptr},
    {"trailing text ignored", "min-length: 12chars, max-age-days: ' 30'", "minlen = 12\n", "PASS_MAX_DAYS\t30\n",
     nullptr},
    {"word takes the default", "min-length: twelve, max-failed-attempts: many", "minlen = 6\n", "", nullptr},
    {"out of range takes the default", "min-length: 99999999999, inactivity-minutes: 99999999999", "minlen = 6\n", "",
     nullptr},
    {"large unlock time does not wrap", "max-failed-attempts: 1, inactivity-minutes: 2147483647", "minlen = 6\n", "",
     "deny = 1\nunlock_time = 128849018820\n"},
    {"mapping value takes the default", "min-length: {a: 1}", "minlen = 6\n", "", nullptr},
};

class PasscodeRendering : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PasscodeRendering, WritesTheThreeFiles) {
    const PolicyCase& c = GetParam();
    const ParsedPayload payload =
        payloadFromYaml(std::string("{type: passcode, uuid: pc-1") + (*c.yaml ? ", " : "") + c.yaml + "}");
    ASSERT_EQ(payload.type, "passcode");
    const PasswordPolicy policy = readPasscode(payload.tree);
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
    const PasswordPolicy p = readPasscode(payloadFromYaml("{type: passcode, uuid: u, history: x}").tree);
    EXPECT_EQ(p.history, 0);
    EXPECT_TRUE(log.contains("[PasscodeHandler] history is not a number, using 0", LOG_WARNING)) << log.dump();
}

struct IntCase {
    const char* text;
    bool ok;
    int value;
};

const IntCase kIntCases[] = {
    {"42", true, 42},
    {"  7", true, 7},
    {"-5", true, -5},
    {"+3", true, 3},
    {"12abc", true, 12},
    {"0x10", true, 0},
    {"", false, 0},
    {"abc", false, 0},
    {"-", false, 0},
    {"2147483647", true, 2147483647},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"99999999999999999999999", false, 0},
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

struct MaxDaysCase {
    const char* name;
    const char* loginDefs;
    int days;
    const char* want;
};

const MaxDaysCase kMaxDaysCases[] = {
    {"stock setting replaced", "UMASK\t\t022\nPASS_MAX_DAYS\t99999\nPASS_MIN_DAYS\t0\n", 90,
     "UMASK\t\t022\nPASS_MAX_DAYS\t90\nPASS_MIN_DAYS\t0\n"},
    {"comments and look-alikes kept", "# PASS_MAX_DAYS\tMaximum\nPASS_MAX_DAYSX 5\n  PASS_MAX_DAYS 30\n", 7,
     "# PASS_MAX_DAYS\tMaximum\nPASS_MAX_DAYSX 5\nPASS_MAX_DAYS\t7\n"},
    {"added when absent", "UMASK 022\n", 180, "UMASK 022\nPASS_MAX_DAYS\t180\n"},
    {"last line without newline", "UMASK 022", 180, "UMASK 022\nPASS_MAX_DAYS\t180\n"},
    {"empty file", "", 1, "PASS_MAX_DAYS\t1\n"},
};

class LoginDefsRendering : public ::testing::TestWithParam<MaxDaysCase> {};

TEST_P(LoginDefsRendering, SetsPassMaxDays) {
    EXPECT_EQ(withPassMaxDays(GetParam().loginDefs, GetParam().days), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(, LoginDefsRendering, ::testing::ValuesIn(kMaxDaysCases),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "alice:x:1000:1000::/home/alice:/bin/bash\n"
    "bob:x:1001:1001::/home/bob:/bin/bash\n"
    "locked:x:1002:1002::/home/locked:/bin/bash\n"
    "nopass:x:1003:1003::/home/nopass:/bin/bash\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "svc:x:999:999::/var/lib/svc:/usr/sbin/nologin\n"
    "broken:x:notanumber:1:::\n";
const char kShadow[] =
    "root:$y$root:20000:0:99999:7:::\n"
    "daemon:*:20000:0:99999:7:::\n"
    "alice:$y$alice:20000:0:99999:7:::\n"
    "bob:$6$bob:20000:0::7:::\n"
    "locked:!$y$locked:20000:0:99999:7:::\n"
    "nopass:!:20000:0:99999:7:::\n"
    "nobody:*:20000:0:99999:7:::\n"
    "svc:$y$svc:20000:0:99999:7:::\n"
    "broken:$y$broken:20000:0:99999:7:::\n";

TEST(AgedUsers, AreTheRegularUsersWithAUsablePassword) {
    const std::vector<AgedUser> want = {{"alice", "99999"}, {"bob", ""}};
    EXPECT_EQ(agedUsers(kPasswd, kShadow), want);
}

TEST(MaxDaysRecord, ReadsBackWhatItWroteAndSkipsWhatIsNoNumber) {
    const std::vector<AgedUser> users = {{"alice", "99999"}, {"bob", ""}};
    EXPECT_EQ(renderMaxDaysRecord(users), "alice:99999\nbob:\n");
    EXPECT_EQ(parseMaxDaysRecord(renderMaxDaysRecord(users)), users);
    EXPECT_EQ(parseMaxDaysRecord("carol:9; reboot\n:5\ndave:1:2\nerin:30\n"), (std::vector<AgedUser>{{"erin", "30"}}));
}

const char kCommonAuth[] = "auth\t[success=1 default=ignore]\tpam_unix.so nullok\n";
const char kLockoutLine[] =
    "auth\t[default=die]\tpam_faillock.so authfail conf=/etc/security/faillock.conf.d/nimbalos.conf\n";
const char kEnable[] =
    "env DEBIAN_FRONTEND=noninteractive pam-auth-update --enable nimbalprofiled-faillock-preauth "
    "nimbalprofiled-faillock";
const char kDisable[] =
    "env DEBIAN_FRONTEND=noninteractive pam-auth-update --disable nimbalprofiled-faillock-preauth "
    "nimbalprofiled-faillock";
const char kHavePamAuthUpdate[] = "which pam-auth-update";
const char kLoginDefs[] = "UMASK\t\t022\nPASS_MAX_DAYS\t99999\n";

// A Debian system as the handler finds it: the PAM stacks with password
// quality checks, pam-auth-update, login.defs and two local users. The
// command runner stands in for pam-auth-update (adding or removing the
// lockout line, unless `mStackLocked`) and records every command.
class PasscodeApply : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(makeDirs("/etc/nimbalprofiled", 0755));
        ASSERT_TRUE(makeDirs("/etc/pam.d", 0755));
        writeText("/etc/pam.d/common-password", "password\trequisite\tpam_pwquality.so retry=3\n");
        writeText("/etc/pam.d/common-auth", kCommonAuth);
        writeText("/etc/login.defs", kLoginDefs);
        writeText("/etc/passwd", kPasswd);
        writeText("/etc/shadow", kShadow);
        nimbalos::setCommandRunner(nimbalos::test::statusRunner([this](const std::string& cmd) {
            mCommands.push_back(cmd);
            if (mStackLocked) return 0;
            if (cmd == kEnable) writeText("/etc/pam.d/common-auth", std::string(kCommonAuth) + kLockoutLine);
            if (cmd == kDisable) writeText("/etc/pam.d/common-auth", kCommonAuth);
            return cmd.rfind(mFailing, 0) == 0 && !mFailing.empty() ? 256 : 0;
        }));
    }
    void TearDown() override { nimbalos::setCommandRunner({}); }

    void writeText(const std::string& path, const std::string& text) {
        nimbalos::test::writeText(mRoot.at(path), text);
    }
    std::string readText(const std::string& path) const { return nimbalos::test::readText(mRoot.at(path)); }

    nimbalos::test::TempRoot mRoot;
    std::vector<std::string> mCommands;
    bool mStackLocked = false;  // pam-auth-update leaves the stack alone
    std::string mFailing;       // commands beginning so exit with status 1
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
    EXPECT_EQ(mCommands, (std::vector<std::string>{kHavePamAuthUpdate, kEnable}));
    EXPECT_EQ(readText("/etc/pam.d/common-auth"), std::string(kCommonAuth) + kLockoutLine);

    mCommands.clear();
    mHandler.revert(p);
    EXPECT_TRUE(mLog.contains("[PasscodeHandler] reverted password policy", LOG_INFO));
    EXPECT_EQ(mCommands, std::vector<std::string>{kDisable});
    EXPECT_EQ(readText("/etc/pam.d/common-auth"), kCommonAuth);
    EXPECT_FALSE(fileExists("/etc/security/pwquality.conf.d"));
    EXPECT_FALSE(fileExists("/etc/security/faillock.conf.d"));
    EXPECT_FALSE(fileExists("/etc/nimbalprofiled/login.defs.snippet"));
    mCommands.clear();
    mHandler.revert(p);  // nothing left to remove: still quiet about it
    EXPECT_TRUE(mCommands.empty());
    EXPECT_FALSE(mLog.contains("", LOG_ERR)) << mLog.dump();
}

TEST_F(PasscodeApply, WritesNoFaillockFileWithoutAnAttemptLimit) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-1}")));
    EXPECT_FALSE(fileExists("/etc/security/faillock.conf.d"));
    EXPECT_TRUE(fileExists("/etc/security/pwquality.conf.d/nimbalos.conf"));
    EXPECT_TRUE(mCommands.empty());
    EXPECT_EQ(readText("/etc/login.defs"), kLoginDefs);
}

TEST_F(PasscodeApply, ASecondPolicyWithoutLimitKeepsTheEarlierFaillockFile) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-1, max-failed-attempts: 4}")));
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-2, min-length: 8}")));
    EXPECT_EQ(readText("/etc/security/faillock.conf.d/nimbalos.conf"), "# Managed by nimbalprofiled\ndeny = 4\n");
    EXPECT_NE(readText("/etc/security/pwquality.conf.d/nimbalos.conf").find("minlen = 8\n"), std::string::npos);
    EXPECT_EQ(mCommands, (std::vector<std::string>{kHavePamAuthUpdate, kEnable}));
}

TEST_F(PasscodeApply, WithoutPwqualityInTheStackNamesThePackageAndAppliesTheRest) {
    writeText("/etc/pam.d/common-password", "password\t[success=1 default=ignore]\tpam_unix.so obscure\n");
    EXPECT_FALSE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-1, max-failed-attempts: 3}")));
    EXPECT_TRUE(mLog.contains("install the libpam-pwquality package", LOG_ERR)) << mLog.dump();
    EXPECT_TRUE(fileExists("/etc/security/pwquality.conf.d/nimbalos.conf"));
    EXPECT_EQ(mCommands, (std::vector<std::string>{kHavePamAuthUpdate, kEnable}));
}

TEST_F(PasscodeApply, WithoutPamAuthUpdateNamesThePackageAndLeavesTheStack) {
    mFailing = kHavePamAuthUpdate;
    EXPECT_FALSE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-1, max-failed-attempts: 3}")));
    EXPECT_TRUE(mLog.contains("pam-auth-update is missing: install the libpam-runtime package", LOG_ERR))
        << mLog.dump();
    EXPECT_EQ(mCommands, std::vector<std::string>{kHavePamAuthUpdate});
    EXPECT_FALSE(fileExists("/etc/security/faillock.conf.d/nimbalos.conf"));
}

TEST_F(PasscodeApply, AStackPamAuthUpdateWillNotChangeFailsTheLockoutAndKeepsItsFile) {
    mStackLocked = true;  // as with local changes to the common-* files
    EXPECT_FALSE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-1, max-failed-attempts: 3}")));
    EXPECT_TRUE(mLog.contains("pam-auth-update did not add the lockout to /etc/pam.d/common-auth", LOG_ERR));

    // Once in the stack, the drop-in stays as long as pam-auth-update cannot
    // take the lockout out again: the stack would name a missing file.
    writeText("/etc/pam.d/common-auth", std::string(kCommonAuth) + kLockoutLine);
    mHandler.revert(payloadFromYaml("{type: passcode, uuid: pc-1}"));
    EXPECT_TRUE(mLog.contains("pam-auth-update left the lockout in /etc/pam.d/common-auth", LOG_ERR));
    EXPECT_TRUE(fileExists("/etc/security/faillock.conf.d/nimbalos.conf"));
}

TEST_F(PasscodeApply, MaxAgeReachesNewAndExistingUsersAndRevertPutsEachBack) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-1, max-age-days: 180}")));
    EXPECT_EQ(readText("/etc/login.defs"), "UMASK\t\t022\nPASS_MAX_DAYS\t180\n");
    EXPECT_EQ(mCommands, (std::vector<std::string>{"chage -M 180 -- alice", "chage -M 180 -- bob"}));
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at("/var/lib/nimbalprofiled/passcode-max-days")), 0600u);

    // What chage made of it, and a user who came later and left again.
    writeText("/etc/shadow",
              "alice:$y$alice:20000:0:180:7:::\nbob:$6$bob:20000:0:180:7:::\n"
              "carol:$y$carol:20001:0:180:7:::\n");
    writeText("/etc/passwd", std::string(kPasswd) + "carol:x:1004:1004::/home/carol:/bin/bash\n");
    mCommands.clear();
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-2, max-age-days: 90}")));
    EXPECT_EQ(readText("/etc/login.defs"), "UMASK\t\t022\nPASS_MAX_DAYS\t90\n");
    EXPECT_EQ(mCommands.size(), 3u);
    writeText("/etc/shadow", "alice:$y$alice:20000:0:90:7:::\nbob:$6$bob:20000:0:90:7:::\n");

    mCommands.clear();
    mHandler.revert(payloadFromYaml("{type: passcode, uuid: pc-2}"));
    // The values from before the first policy; carol, gone now, is skipped.
    EXPECT_EQ(mCommands, (std::vector<std::string>{"chage -M 99999 -- alice", "chage -M -1 -- bob"}));
    EXPECT_EQ(readText("/etc/login.defs"), kLoginDefs);
    EXPECT_FALSE(fileExists("/var/lib/nimbalprofiled/passcode-max-days"));
}

TEST_F(PasscodeApply, AFailedChageFailsTheApplyAndRevertKeepsItsRecord) {
    mFailing = "chage";
    EXPECT_FALSE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc-1, max-age-days: 30}")));
    mHandler.revert(payloadFromYaml("{type: passcode, uuid: pc-1}"));
    EXPECT_TRUE(fileExists("/var/lib/nimbalprofiled/passcode-max-days"));
    EXPECT_EQ(readText("/etc/login.defs"), kLoginDefs);
}

TEST(PasscodeHandlerWithoutConfigDir, OnlyTheSnippetFails) {
    nimbalos::test::TempRoot root;
    nimbalos::test::LogCapture log;
    PasscodeHandler handler;
    makeDirs("/etc/pam.d", 0755);
    nimbalos::test::writeText(root.at("/etc/pam.d/common-password"), "password requisite pam_pwquality.so\n");
    EXPECT_TRUE(handler.apply(payloadFromYaml("{type: passcode, uuid: pc-1}")));
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot write", LOG_ERR));
    EXPECT_TRUE(fileExists("/etc/security/pwquality.conf.d/nimbalos.conf"));
    EXPECT_FALSE(fileExists("/etc/nimbalprofiled/login.defs.snippet"));
}

}  // namespace
