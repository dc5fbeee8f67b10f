/*
 * Applies passcode payloads and tests the result with the programs that enforce it: pwscore for
 * password quality, pamtester for lockouts and chage for password age. PasscodeConsumer makes the
 * package's PAM profiles available before each test and reverts the payload afterwards.
 * PasscodeStack builds on it with a real local user and a PAM service that includes the system's
 * common files, and it records those files before apply so that a revert can be compared with
 * them. The tests change accounts, PAM files and mounts, so they need root in a disposable
 * environment.
 */
#include <gtest/gtest.h>

#include <string>

#include "ConsumerSupport.h"
#include "payloads/PasscodeHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kFaillockConf[] = "/etc/security/faillock.conf.d/nimbalos.conf";

// pwscore reads pwquality.conf and every drop-in of pwquality.conf.d.
int pwscore(const std::string& password, std::string& out) {
    const std::string file = "/run/nimbal-pw";
    // The password goes through a file to standard input, so characters such as # and ! never meet
    // the shell.
    writeText(file, password + "\n");
    return capture("pwscore < " + file, out);
}

// pam-auth-update reads its profiles only from /usr/share/pam-configs; the
// sandbox gets its own copy holding the system's profiles and the package's.
void offerPackageProfiles() {
    // The static makes the copy and the mount happen once per process; repeating them for each
    // test would stack mounts. The copies must precede the mount, which hides the system's own
    // directory. The package's profiles come second and so replace a system profile of the same
    // name.
    static const int status = shell(
        "d=$(mktemp -d /run/nimbal-pam-configs.XXXXXX) && cp /usr/share/pam-configs/* \"$d\" && "
        "cp '" +
        sourceDir() +
        "'/packaging/pam-configs/* \"$d\" && "
        "mount --bind \"$d\" /usr/share/pam-configs");
    // The stored status is checked on each call, so a failed set-up fails each test that needs it,
    // not just the first.
    ASSERT_EQ(status, 0);
}

class PasscodeConsumer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(makeDirs("/etc/nimbalprofiled", 0755));
        offerPackageProfiles();
    }
    void TearDown() override { mHandler.revert(payloadFromYaml("{type: passcode, uuid: pc}")); }

    PasscodeHandler mHandler;
};

TEST_F(PasscodeConsumer, LibpwqualityEnforcesTheDropInAndForgetsItOnRevert) {
    ASSERT_TRUE(mHandler.apply(
        payloadFromYaml("{type: passcode, uuid: pc, min-length: 12, min-complex-chars: 3, require-alphanumeric: true, "
                        "allow-simple: false, history: 4}")));
    std::string out;
    // Ten characters, two short of the minimum. The passwords that follow have 14, so length no
    // longer decides and each one breaks a single other rule: the sequence abcd, the run mmm, the
    // missing upper-case letter.
    EXPECT_NE(pwscore("Xk4#pQ9!zL", out), 0);
    EXPECT_NE(out.find("shorter than 12 characters"), std::string::npos) << out;
    EXPECT_NE(pwscore("Xk4#pQ9!zLabcd", out), 0);
    EXPECT_NE(out.find("monotonic sequence"), std::string::npos) << out;
    EXPECT_NE(pwscore("Xk4#pQ9!zLmmmw", out), 0);
    EXPECT_NE(out.find("more than 2 same characters"), std::string::npos) << out;
    EXPECT_NE(pwscore("xk4#pq9!zlwrtv", out), 0);  // no upper-case letter
    EXPECT_EQ(pwscore("Xk4#pQ9!zLwRtv", out), 0) << out;

    mHandler.revert(payloadFromYaml("{type: passcode, uuid: pc}"));
    // The ten-character password refused at the start now passes, so the drop-in is no longer in
    // force.
    EXPECT_EQ(pwscore("Xk4#pQ9!zL", out), 0) << out;
}

TEST_F(PasscodeConsumer, ANegativeLengthDoesNotDisableTheCheck) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc, min-length: -3}")));
    std::string out;
    // Four characters must still be refused although the payload asks for a length of -3.
    EXPECT_NE(pwscore("Xk4#", out), 0) << out;
}

// pam_faillock reads /etc/security/faillock.conf unless a PAM line names
// another file with conf=; these two services name the drop-in.
void writePamServices() {
    const std::string conf = std::string("conf=") + kFaillockConf;
    // nimbal-fail counts a failure on each call and never lets anyone in. nimbal-check succeeds
    // unless preauth finds the user locked, so it reads the lock state without adding to the
    // count. Neither asks for a password.
    writeText("/etc/pam.d/nimbal-fail", "auth required pam_faillock.so preauth " + conf +
                                            "\nauth [default=die] pam_faillock.so authfail " + conf +
                                            "\naccount required pam_permit.so\n");
    writeText("/etc/pam.d/nimbal-check", "auth required pam_faillock.so preauth " + conf +
                                             "\nauth sufficient pam_permit.so\naccount required pam_permit.so\n");
}

TEST_F(PasscodeConsumer, PamFaillockLocksAfterTheAttemptLimitForTheUnlockTime) {
    if (shell("command -v pamtester >/dev/null") != 0) GTEST_SKIP() << "pamtester is not installed";
    ASSERT_TRUE(
        mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc, max-failed-attempts: 2, inactivity-minutes: 15}")));
    writePamServices();
    // Failure counts outlive a test run, and a leftover one would bring the lock on too early.
    shell("faillock --user nobody --reset");
    std::string out;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Checked before each failure, so the user is seen to be free after zero and after one
        // failure; the second reaches the limit of 2.
        EXPECT_EQ(capture("pamtester nimbal-check nobody authenticate", out), 0) << out;
        EXPECT_NE(capture("pamtester nimbal-fail nobody authenticate", out), 0) << out;
    }
    EXPECT_NE(capture("pamtester nimbal-check nobody authenticate", out), 0);
    EXPECT_NE(out.find("locked due to 2 failed logins"), std::string::npos) << out;
    EXPECT_NE(out.find("(15 minutes left to unlock)"), std::string::npos) << out;
}

const char kUser[] = "nimbal-pc";
const char kPassword[] = "Good-Pass-1234";

// A local user with a password, and a PAM service that authenticates
// through the system's common-auth as login and the display managers do.
class PasscodeStack : public PasscodeConsumer {
protected:
    void SetUp() override {
        PasscodeConsumer::SetUp();
        // The user exists before any payload is applied and so stands for an existing account. The
        // password is pasted between single quotes and must not contain one.
        ASSERT_EQ(shell(std::string("useradd -m ") + kUser + " && echo '" + kUser + ":" + kPassword + "' | chpasswd"),
                  0);
        writeText("/etc/pam.d/nimbal-login", "@include common-auth\n@include common-account\n");
        // Taken before the test body calls apply, so it is the state that revert has to restore.
        mStackBefore = stack();
        ASSERT_TRUE(readFile("/etc/login.defs", mLoginDefsBefore));
    }
    void TearDown() override {
        // The revert comes first, while the user still exists and its password age can be put
        // back.
        PasscodeConsumer::TearDown();
        shell(std::string("userdel -r ") + kUser +
              " 2>/dev/null; userdel -r nimbal-new 2>/dev/null; rm -f /etc/pam.d/nimbal-login");
        shell(std::string("faillock --user ") + kUser + " --reset");
    }

    static std::string stack() {
        return readText("/etc/pam.d/common-auth") + readText("/etc/pam.d/common-account") +
               readText("/etc/pam.d/common-password") + readText("/etc/pam.d/common-session");
    }
    static int login(const std::string& password, std::string& out) {
        writeText("/run/nimbal-answer", password + "\n");
        return capture(std::string("pamtester nimbal-login ") + kUser + " authenticate < /run/nimbal-answer", out);
    }
    static std::string maxDays(const std::string& user) {
        std::string out;
        // The C locale fixes the English label that sed looks for. sed prints nothing if the label
        // is absent, and otherwise the number with its line feed, hence "45\n" in the comparisons.
        capture("LC_ALL=C chage -l " + user +
                    " | sed -n 's/^Maximum number of days between password change[ \\t]*: //p'",
                out);
        return out;
    }

    std::string mStackBefore;
    std::string mLoginDefsBefore;
};

TEST_F(PasscodeStack, CommonAuthLocksTheUserOutAfterTheAttemptLimitUntilTheLockoutGoes) {
    const ParsedPayload payload =
        payloadFromYaml("{type: passcode, uuid: pc, max-failed-attempts: 3, inactivity-minutes: 15}");
    ASSERT_TRUE(mHandler.apply(payload));
    std::string out;
    ASSERT_EQ(login(kPassword, out), 0) << out;
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_NE(login("wrong", out), 0) << out;
    // The correct password is refused now, so it is the lock that decides and not the password.
    EXPECT_NE(login(kPassword, out), 0) << out;
    EXPECT_NE(out.find("The account is locked due to 3 failed logins"), std::string::npos) << out;

    mHandler.revert(payload);
    EXPECT_EQ(stack(), mStackBefore);
    // The test does not reset the failure count itself, so this login depends on the revert alone.
    EXPECT_EQ(login(kPassword, out), 0) << out;
}

TEST_F(PasscodeStack, ChageShowsTheMaximumAgeForExistingAndNewUsersAndRevertPutsItBack) {
    // Confirms the starting value, without which the return to 99999 after revert would prove
    // nothing.
    ASSERT_EQ(maxDays(kUser), "99999\n");
    const ParsedPayload payload = payloadFromYaml("{type: passcode, uuid: pc, max-age-days: 45}");
    ASSERT_TRUE(mHandler.apply(payload));
    EXPECT_EQ(maxDays(kUser), "45\n");
    EXPECT_EQ(maxDays("root"), "99999\n");  // root's own password never expires by policy
    // useradd takes the maximum age from login.defs, so a user created after apply shows that the
    // file was changed as well as the existing accounts.
    ASSERT_EQ(shell("useradd -m nimbal-new"), 0);
    EXPECT_EQ(maxDays("nimbal-new"), "45\n");

    mHandler.revert(payload);
    EXPECT_EQ(maxDays(kUser), "99999\n");
    std::string loginDefs;
    ASSERT_TRUE(readFile("/etc/login.defs", loginDefs));
    EXPECT_EQ(loginDefs, mLoginDefsBefore);
    EXPECT_EQ(stack(), mStackBefore);
}

}  // namespace
