// CA certificates through the real update-ca-certificates and OpenSSL, and
// PKCS#12 identities through the real pk12util and certutil.
#include <gtest/gtest.h>

#include <string>

#include "CertFixtures.h"
#include "payloads/CertHandlers.h"
#include "ConsumerSupport.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
const char kNssDb[] = "/etc/pki/nssdb";

// The fixture set is built once per suite and held in a static pointer. Pkcs12Consumer inherits
// both suite hooks, so it builds a new set into the same pointer after this suite has deleted its
// own. The certificate store belongs to the whole system, so each test has to take its CA out
// again before the next one starts.
class CertConsumer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures = new CertFixtures; }
    static void TearDownTestSuite() { delete fixtures; }
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with half-built
    // certificates.
    void SetUp() override { ASSERT_TRUE(fixtures->ok()); }

    // The verdict is the exit status of openssl verify; the text in `out` is dropped.
    static bool verifiesLeaf() {
        std::string out;
        return capture("openssl verify -CAfile " + std::string(kBundle) + " " + fixtures->leafFile() + " 2>&1", out) ==
               0;
    }
    static std::string bundle() { return readText(kBundle); }

    static CertFixtures* fixtures;
    const std::string mUuid = "2be93972-6a0e-4b51-9c23-1888a0a4c963";
};

CertFixtures* CertConsumer::fixtures = nullptr;

TEST_F(CertConsumer, TheStoreTrustsTheCaAndForgetsItOnRevert) {
    // Both encodings use the same uuid, so the second round also shows that the first was fully
    // reverted. The DER round still looks for the PEM text, as the bundle holds PEM blocks
    // whatever form the payload came in.
    for (const std::string& data : {base64(fixtures->caPem()), base64(fixtures->caDer())}) {
        ASSERT_FALSE(verifiesLeaf());
        const ParsedPayload payload = payloadFromYaml("{type: cert, uuid: " + mUuid + ", data: " + data + "}");
        ASSERT_TRUE(CertHandler().apply(payload));
        EXPECT_NE(bundle().find(fixtures->caPem()), std::string::npos);
        EXPECT_TRUE(verifiesLeaf());

        // This is a new handler object, so whatever revert needs has to come from the payload or
        // from the system, not from members set by apply.
        CertHandler().revert(payload);
        EXPECT_EQ(bundle().find(fixtures->caPem()), std::string::npos);
        EXPECT_FALSE(verifiesLeaf());
        EXPECT_FALSE(fileExists(caCertPath(mUuid)));
    }
}

// A damaged block would make OpenSSL refuse the whole bundle, for everyone.
TEST_F(CertConsumer, ADamagedCertificateNeverReachesTheBundle) {
    // The markers and the base64 are well formed but the content is no certificate, so a check of
    // the armour alone would let it through.
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const ParsedPayload good =
        payloadFromYaml("{type: cert, uuid: " + mUuid + ", data: " + base64(fixtures->caPem()) + "}");
    const ParsedPayload bad = payloadFromYaml("{type: cert, uuid: bad1, data: " + base64(damaged) + "}");
    // The good CA goes in first: if the bad one spoiled the bundle, the leaf would stop verifying
    // below.
    ASSERT_TRUE(CertHandler().apply(good));
    EXPECT_FALSE(CertHandler().apply(bad));
    EXPECT_TRUE(verifiesLeaf());
    CertHandler().revert(good);
}

// A stock system has no /etc/pki/nssdb: the handler creates it and takes it
// away with the last identity, unless an administrator had made it.
class Pkcs12Consumer : public CertConsumer {
protected:
    // The assertion in the base SetUp returns only from that function, so this one goes on after
    // it; gtest still skips the body once a fatal failure is recorded.
    void SetUp() override {
        CertConsumer::SetUp();
        ASSERT_FALSE(fileExists("/etc/pki")) << "the sandbox starts without an NSS database";
    }
    // Cleans up by path instead of by revert, so it also works after a test that failed half way
    // or never reverts. The next SetUp insists that /etc/pki is gone, and a leftover nssdb-created
    // marker would carry over into the test with an administrator's database.
    void TearDown() override {
        shell("rm -rf /etc/pki /etc/ssl/private/nimbalos /var/lib/nimbalprofiled/nssdb-created");
    }

    // The status is ignored: without a database the text is certutil's error message, in which
    // nssHolds finds no nickname.
    static std::string nssList() {
        std::string out;
        capture("certutil -L -d " + std::string(kNssDb) + " 2>&1", out);
        return out;
    }
    static bool nssHolds(const std::string& nickname) { return nssList().find(nickname) != std::string::npos; }
    // `passwordYaml` is YAML source, quotes and escapes included, not the plain password. When it
    // is empty the payload has no password key at all.
    static ParsedPayload identity(const std::string& uuid, const std::vector<uint8_t>& p12,
                                  const std::string& passwordYaml) {
        return payloadFromYaml("{type: pkcs12, uuid: " + uuid + ", data: " + base64(p12) +
                               (passwordYaml.empty() ? "" : ", password: " + passwordYaml) + "}");
    }
    // What openssl makes of the PEM pair: the certificate's subject, and
    // whether the key belongs to it.
    static std::string pemSubject(const std::string& uuid) {
        std::string out;
        capture("openssl x509 -noout -subject -in " + identityCertPath(uuid) + " 2>&1", out);
        return out;
    }
    // Compares the public key in the certificate with the one derived from the private key. The
    // empty -passin keeps openssl from stopping at a prompt should the key turn out to be
    // encrypted.
    static bool keyMatches(const std::string& uuid) {
        return shell("test \"$(openssl x509 -noout -pubkey -in " + identityCertPath(uuid) +
                     ")\" = \"$(openssl pkey -pubout -in " + identityKeyPath(uuid) + " -passin pass:)\"") == 0;
    }
};

TEST_F(Pkcs12Consumer, ImportsIntoANewDatabaseWritesThePemPairAndTakesAllBackOnRevert) {
    // Holds both kinds of quote, a backslash and both forms of command substitution. If it reached
    // a shell unquoted, the command would break or /run/ran would appear, which is checked below.
    const std::string password = "it's \"q\" \\ $(touch /run/ran); `id`";
    const std::vector<uint8_t> p12 = fixtures->pkcs12(password, "nimbal-identity");
    ASSERT_FALSE(p12.empty());
    LogCapture log;
    const ParsedPayload payload = identity(mUuid, p12, "\"it's \\\"q\\\" \\\\ $(touch /run/ran); `id`\"");
    ASSERT_TRUE(Pkcs12Handler().apply(payload)) << log.dump();
    EXPECT_TRUE(nssHolds("nimbal-identity")) << nssList();
    EXPECT_EQ(pemSubject(mUuid), "subject=CN = nimbal-test-identity\n");
    EXPECT_TRUE(keyMatches(mUuid));
    EXPECT_FALSE(fileExists("/run/ran"));
    // The comparison is exact and ordered, so a stray temporary file fails it too. The "-" names
    // come before the "." names because "-" sorts first in ASCII.
    EXPECT_EQ(listDir("/etc/ssl/private/nimbalos"),
              (std::vector<std::string>{mUuid + "-cert.pem", mUuid + "-key.pem", mUuid + ".nss", mUuid + ".p12"}));
    for (const auto& [priority, line] : log.lines()) EXPECT_EQ(line.find("it's"), std::string::npos) << line;
    // The same lines as the syslog listener received them.
    EXPECT_EQ(readText(std::string(getenv("NIMBAL_SANDBOX_DIR")) + "/syslog.log").find("it's"), std::string::npos);

    ASSERT_TRUE(Pkcs12Handler().apply(payload)) << "a second apply of the same identity";
    EXPECT_TRUE(nssHolds("nimbal-identity"));

    // One revert has to undo both applies. The private directory of the system itself stays, only
    // the subdirectory goes.
    Pkcs12Handler().revert(payload);
    EXPECT_FALSE(fileExists("/etc/pki")) << "the database the handler created is gone";
    EXPECT_FALSE(fileExists("/etc/ssl/private/nimbalos"));
    EXPECT_TRUE(fileExists("/etc/ssl/private"));
}

TEST_F(Pkcs12Consumer, EmptyPasswordsAndMissingFriendlyNamesImportToo) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("", "");
    ASSERT_FALSE(p12.empty());
    ASSERT_TRUE(Pkcs12Handler().apply(identity(mUuid, p12, "")));
    // With no friendly name in the file, the nickname is built from the uuid:
    // nimbalos-2be93972-6a0e-4b51-9c23-1888a0a4c963.
    EXPECT_TRUE(nssHolds("nimbalos-" + mUuid)) << nssList();
    EXPECT_TRUE(keyMatches(mUuid));
}

TEST_F(Pkcs12Consumer, AWrongPasswordFailsAndLeavesNoTrace) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("right", "nimbal-wrong");
    // No revert follows, so the failed apply itself has to leave neither the database nor the PEM
    // directory behind.
    EXPECT_FALSE(Pkcs12Handler().apply(identity(mUuid, p12, "wrong")));
    EXPECT_FALSE(fileExists("/etc/pki"));
    EXPECT_FALSE(fileExists("/etc/ssl/private/nimbalos"));
}

TEST_F(Pkcs12Consumer, AnAdministratorsDatabaseAndItsEntriesStay) {
    // The database exists before the handler runs, and the leaf certificate serves as an entry the
    // handler did not put there.
    ASSERT_EQ(shell("mkdir -p /etc/pki/nssdb && certutil -N -d sql:/etc/pki/nssdb --empty-password && "
                    "certutil -A -d sql:/etc/pki/nssdb -n admin-ca -t C,, -i " +
                    fixtures->leafFile()),
              0);
    const std::vector<uint8_t> p12 = fixtures->pkcs12("pw", "nimbal-ours");
    ASSERT_TRUE(Pkcs12Handler().apply(identity(mUuid, p12, "pw")));
    Pkcs12Handler().revert(identity(mUuid, p12, "pw"));
    EXPECT_FALSE(nssHolds("nimbal-ours")) << nssList();
    EXPECT_TRUE(nssHolds("admin-ca")) << nssList();
    // The marker stands for a database the handler created; with it here, a later revert could
    // take the administrator's database away.
    EXPECT_FALSE(fileExists("/var/lib/nimbalprofiled/nssdb-created"));
}

TEST_F(Pkcs12Consumer, TheCreatedDatabaseStaysWhileAnotherIdentityIsInIt) {
    const std::string second = "0c5a3c1e-2b1d-4e7f-9a8b-7c6d5e4f3a2b";
    const std::vector<uint8_t> first = fixtures->pkcs12("pw", "nimbal-first");
    ASSERT_TRUE(Pkcs12Handler().apply(identity(mUuid, first, "pw")));
    // A second identity with a key of its own: the CA's.
    TempDir dir;
    writeText(dir.path() + "/k.pem", fixtures->caKeyPem());
    writeText(dir.path() + "/c.pem", fixtures->caPem());
    ASSERT_EQ(shell("cd " + dir.path() +
                    " && openssl pkcs12 -export -inkey k.pem -in c.pem -name nimbal-second "
                    "-passout pass:pw -out s.p12"),
              0);
    // PKCS#12 is binary and may contain zero bytes, so the iterator pair below copies the full
    // length into the byte vector.
    const std::string sealed = readText(dir.path() + "/s.p12");
    ASSERT_TRUE(Pkcs12Handler().apply(identity(second, {sealed.begin(), sealed.end()}, "pw")));
    Pkcs12Handler().revert(identity(mUuid, first, "pw"));
    EXPECT_TRUE(nssHolds("nimbal-second")) << nssList();
    EXPECT_FALSE(nssHolds("nimbal-first")) << nssList();
    // Pairs the second uuid with the first identity's data on purpose: revert has to find its
    // entry by uuid, not by reading the nickname out of the payload. As this was the last
    // identity, the database goes as well.
    Pkcs12Handler().revert(identity(second, first, "pw"));
    EXPECT_FALSE(fileExists("/etc/pki"));
}

}  // namespace
