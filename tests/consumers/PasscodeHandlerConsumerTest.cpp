#include <gtest/gtest.h>

#include <string>

#include "ConsumerSupport.h"
#include "PasscodeHandler.h"
#include "PayloadHandlers.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kFaillockConf[] = "/etc/security/faillock.conf.d/nimbalos.conf";

// pwscore reads pwquality.conf and every drop-in of pwquality.conf.d.
int pwscore(const std::string& password, std::string& out) {
    const std::string file = "/run/nimbal-pw";
    writeText(file, password + "\n");
    return capture("pwscore < " + file, out);
}

class PasscodeConsumer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(makeDirs("/etc/nimbalprofiled", 0755)); }
    void TearDown() override { mHandler.revert(payloadFromYaml("{type: passcode, uuid: pc}")); }

    PasscodeHandler mHandler;
};

TEST_F(PasscodeConsumer, LibpwqualityEnforcesTheDropInAndForgetsItOnRevert) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(
        "{type: passcode, uuid: pc, min-length: 12, min-complex-chars: 3, require-alphanumeric: true, "
        "allow-simple: false, history: 4}")));
    std::string out;
    EXPECT_NE(pwscore("Xk4#pQ9!zL", out), 0);
    EXPECT_NE(out.find("shorter than 12 characters"), std::string::npos) << out;
    EXPECT_NE(pwscore("Xk4#pQ9!zLabcd", out), 0);
    EXPECT_NE(out.find("monotonic sequence"), std::string::npos) << out;
    EXPECT_NE(pwscore("Xk4#pQ9!zLmmmw", out), 0);
    EXPECT_NE(out.find("more than 2 same characters"), std::string::npos) << out;
    EXPECT_NE(pwscore("xk4#pq9!zlwrtv", out), 0);  // no upper-case letter
    EXPECT_EQ(pwscore("Xk4#pQ9!zLwRtv", out), 0) << out;

    mHandler.revert(payloadFromYaml("{type: passcode, uuid: pc}"));
    EXPECT_EQ(pwscore("Xk4#pQ9!zL", out), 0) << out;
}

TEST_F(PasscodeConsumer, ANegativeLengthDoesNotDisableTheCheck) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: passcode, uuid: pc, min-length: -3}")));
    std::string out;
    EXPECT_NE(pwscore("Xk4#", out), 0) << out;
}

// pam_faillock reads /etc/security/faillock.conf unless a PAM line names
// another file with conf=; these two services name the drop-in.
void writePamServices() {
    const std::string conf = std::string("conf=") + kFaillockConf;
    writeText("/etc/pam.d/nimbal-fail", "auth required pam_faillock.so preauth " + conf +
                                            "\nauth [default=die] pam_faillock.so authfail " + conf +
                                            "\naccount required pam_permit.so\n");
    writeText("/etc/pam.d/nimbal-check", "auth required pam_faillock.so preauth " + conf +
                                             "\nauth sufficient pam_permit.so\naccount required pam_permit.so\n");
}

TEST_F(PasscodeConsumer, PamFaillockLocksAfterTheAttemptLimitForTheUnlockTime) {
    if (shell("command -v pamtester >/dev/null") != 0) GTEST_SKIP() << "pamtester is not installed";
    ASSERT_TRUE(mHandler.apply(
        payloadFromYaml("{type: passcode, uuid: pc, max-failed-attempts: 2, inactivity-minutes: 15}")));
    writePamServices();
    shell("faillock --user nobody --reset");
    std::string out;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(capture("pamtester nimbal-check nobody authenticate", out), 0) << out;
        EXPECT_NE(capture("pamtester nimbal-fail nobody authenticate", out), 0) << out;
    }
    EXPECT_NE(capture("pamtester nimbal-check nobody authenticate", out), 0);
    EXPECT_NE(out.find("locked due to 2 failed logins"), std::string::npos) << out;
    EXPECT_NE(out.find("(15 minutes left to unlock)"), std::string::npos) << out;
}

}  // namespace
