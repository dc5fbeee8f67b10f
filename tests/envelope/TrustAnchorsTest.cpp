// Where profile-signing trust comes from, over the real bus with the real
// update-ca-certificates: a CA that a profile put into the system bundle
// never vouches for a signer; the administrator's profile CA and the CAs the
// administrator added to the bundle do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CertFixtures.h"
#include "ServiceTestFixtures.h"
#include "TestPki.h"

namespace nimbalos::test {
namespace {

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
const char kAdminCaDir[] = "/usr/local/share/ca-certificates/example-admin";
const char kProfileInstalledCaDir[] = "/usr/local/share/ca-certificates/nimbalos";

class TrustAnchors : public DaemonTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(mOutside.ok());
        DaemonTest::SetUp();
    }
    void TearDown() override {
        std::filesystem::remove_all(kAdminCaDir);
        std::filesystem::remove_all(kProfileInstalledCaDir);
        shell("update-ca-certificates --fresh >/dev/null 2>&1");
    }

    std::string outsideCaPem() const { return readText(mOutside.caFile()); }

    // An mdm profile, which only a trusted signer may install, signed under the outside CA.
    Bytes signedOutside(const std::string& uuid) const { return mOutside.sign(mdmProfile(uuid)); }
    static std::string mdmProfile(const std::string& uuid) {
        return profileYaml(uuid, {{"mdm", uuid + "-m", "    server-url: https://mdm.example.com\n"}});
    }

    BusReply installSigned(const Bytes& envelope) {
        return mBus.call("InstallProfile", {envelope}, std::chrono::minutes(2));
    }

    // A CA that is not the profile CA, with a signer it issued.
    TestPki mOutside{"Outside Profile CA"};
};

TEST_F(TrustAnchors, ACaThatAProfileInstalledNeverMakesItsSignerTrusted) {
    install(toBytes(profileYaml("ca-carrier", {{"cert", "outside-ca", "    data: " + base64(outsideCaPem()) + "\n"}})));
    ASSERT_NE(readText(kBundle).find(outsideCaPem()), std::string::npos) << "the CA did not reach the bundle";

    const BusReply refused = installSigned(signedOutside("outside-signed"));
    EXPECT_EQ(refused.errorName, std::string(kErrPrefix) + "SigningRequired") << refused.describe();
    // The administrator's profile CA still counts.
    EXPECT_EQ(install(Signers::instance().trusted(mdmProfile("profile-ca-signed"))), "profile-ca-signed");

    // The administrator may still trust that CA, in the profile CA file.
    shell("cat '" + mOutside.caFile() + "' >> '" + kProfileCaPath + "'");
    EXPECT_EQ(install(signedOutside("admin-trusts-it")), "admin-trusts-it");
}

TEST_F(TrustAnchors, ACaTheAdministratorPutInTheBundleStillMakesItsSignerTrusted) {
    const BusReply before = installSigned(signedOutside("outside-signed"));
    EXPECT_EQ(before.errorName, std::string(kErrPrefix) + "SigningRequired") << before.describe();

    std::filesystem::create_directories(kAdminCaDir);
    writeText(std::string(kAdminCaDir) + "/outside.crt", outsideCaPem());
    ASSERT_EQ(shell("update-ca-certificates --fresh >/dev/null 2>&1"), 0);
    EXPECT_EQ(install(signedOutside("outside-signed")), "outside-signed");
}

}  // namespace
}  // namespace nimbalos::test
