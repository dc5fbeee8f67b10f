// CA certificates through the real update-ca-certificates and OpenSSL, and
// PKCS#12 identities through the real pk12util and certutil.
#include <gtest/gtest.h>

#include <string>

#include "CertFixtures.h"
#include "CertHandlers.h"
#include "ConsumerSupport.h"
#include "PayloadHandlers.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
const char kNssDb[] = "/etc/pki/nssdb";

class CertConsumer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures = new CertFixtures; }
    static void TearDownTestSuite() { delete fixtures; }
    void SetUp() override { ASSERT_TRUE(fixtures->ok()); }

    static bool verifiesLeaf() {
        std::string out;
        return capture("openssl verify -CAfile " + std::string(kBundle) + " " + fixtures->leafFile() + " 2>&1", out) == 0;
    }
    static std::string bundle() { return readText(kBundle); }

    static CertFixtures* fixtures;
    const std::string mUuid = "2be93972-6a0e-4b51-9c23-1888a0a4c963";
};

CertFixtures* CertConsumer::fixtures = nullptr;

TEST_F(CertConsumer, TheStoreTrustsTheCaAndForgetsItOnRevert) {
    for (const std::string& data : {base64(fixtures->caPem()), base64(fixtures->caDer())}) {
        ASSERT_FALSE(verifiesLeaf());
        const ParsedPayload payload = payloadFromYaml("{type: cert, uuid: " + mUuid + ", data: " + data + "}");
        ASSERT_TRUE(CertHandler().apply(payload));
        EXPECT_NE(bundle().find(fixtures->caPem()), std::string::npos);
        EXPECT_TRUE(verifiesLeaf());

        CertHandler().revert(payload);
        EXPECT_EQ(bundle().find(fixtures->caPem()), std::string::npos);
        EXPECT_FALSE(verifiesLeaf());
        EXPECT_FALSE(fileExists(caCertPath(mUuid)));
    }
}

// A damaged block would make OpenSSL refuse the whole bundle, for everyone.
TEST_F(CertConsumer, ADamagedCertificateNeverReachesTheBundle) {
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const ParsedPayload good = payloadFromYaml("{type: cert, uuid: " + mUuid + ", data: " + base64(fixtures->caPem()) + "}");
    const ParsedPayload bad = payloadFromYaml("{type: cert, uuid: bad1, data: " + base64(damaged) + "}");
    ASSERT_TRUE(CertHandler().apply(good));
    EXPECT_FALSE(CertHandler().apply(bad));
    EXPECT_TRUE(verifiesLeaf());
    CertHandler().revert(good);
}

class Pkcs12Consumer : public CertConsumer {
protected:
    void SetUp() override {
        CertConsumer::SetUp();
        ASSERT_EQ(shell("mkdir -p " + std::string(kNssDb) + " && certutil -N -d " + kNssDb + " --empty-password"), 0);
    }
    void TearDown() override { shell("rm -rf " + std::string(kNssDb)); }

    static std::string nssList() {
        std::string out;
        capture("certutil -L -d " + std::string(kNssDb) + " 2>&1", out);
        return out;
    }
};

TEST_F(Pkcs12Consumer, PkUtilImportsWithAPasswordThatNoLogLineShows) {
    const std::string password = "it's \"q\" \\ $(touch /run/ran); `id`";
    const std::vector<uint8_t> p12 = fixtures->pkcs12(password, "nimbal-identity");
    ASSERT_FALSE(p12.empty());
    LogCapture log;
    const ParsedPayload payload = payloadFromYaml("{type: pkcs12, uuid: " + mUuid + ", data: " + base64(p12) +
                                                  ", password: \"it's \\\"q\\\" \\\\ $(touch /run/ran); `id`\"}");
    ASSERT_TRUE(Pkcs12Handler().apply(payload));
    EXPECT_NE(nssList().find("nimbal-identity"), std::string::npos) << nssList();
    EXPECT_FALSE(fileExists("/run/ran"));
    EXPECT_EQ(listDir("/etc/ssl/private/nimbalos"), std::vector<std::string>{mUuid + ".p12"});
    EXPECT_TRUE(log.contains("nimbalprofiled: exec: which pk12util")) << log.dump();
    for (const auto& [priority, line] : log.lines()) EXPECT_EQ(line.find("it's"), std::string::npos) << line;
    // The same lines as the syslog listener received them.
    EXPECT_EQ(readText(std::string(getenv("NIMBAL_SANDBOX_DIR")) + "/syslog.log").find("it's"), std::string::npos);
    Pkcs12Handler().revert(payload);
    EXPECT_FALSE(fileExists("/etc/ssl/private/nimbalos/" + mUuid + ".p12"));
}

TEST_F(Pkcs12Consumer, AnEmptyPasswordImportsToo) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("", "nimbal-empty");
    ASSERT_FALSE(p12.empty());
    ASSERT_TRUE(Pkcs12Handler().apply(payloadFromYaml("{type: pkcs12, uuid: " + mUuid + ", data: " + base64(p12) + "}")));
    EXPECT_NE(nssList().find("nimbal-empty"), std::string::npos) << nssList();
}

TEST_F(Pkcs12Consumer, AWrongPasswordImportsNothingButKeepsTheFile) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("right", "nimbal-wrong");
    ASSERT_TRUE(
        Pkcs12Handler().apply(payloadFromYaml("{type: pkcs12, uuid: " + mUuid + ", data: " + base64(p12) + ", password: wrong}")));
    EXPECT_EQ(nssList().find("nimbal-wrong"), std::string::npos) << nssList();
    EXPECT_TRUE(fileExists("/etc/ssl/private/nimbalos/" + mUuid + ".p12"));
    EXPECT_FALSE(fileExists("/etc/ssl/private/nimbalos/" + mUuid + ".p12.pw"));
}

}  // namespace
