#include <gtest/gtest.h>

#include "CertFixtures.h"
#include "payloads/CertHandlers.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using nimbalos::test::base64;
using nimbalos::test::CertFixtures;
using nimbalos::test::CommandRecorder;
using nimbalos::test::fileMode;
using nimbalos::test::listDir;
using nimbalos::test::LogCapture;
using nimbalos::test::payloadFromYaml;
using nimbalos::test::readText;
using nimbalos::test::TempRoot;
using nimbalos::test::writeText;

namespace {

const char kUuid[] = "e315d229-e853-42d9-a9a4-b434d2a66e71";
const char kRebuild[] = "update-ca-certificates --fresh";
const std::string kCrt = std::string("/usr/local/share/ca-certificates/nimbalos/") + kUuid + ".crt";
const std::string kBase = std::string("/etc/ssl/private/nimbalos/") + kUuid;
const std::string kP12 = kBase + ".p12";

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class CaCertPem : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures = new CertFixtures; }
    static void TearDownTestSuite() { delete fixtures; }
    void SetUp() override { ASSERT_TRUE(fixtures->ok()); }
    static CertFixtures* fixtures;

    static std::string render(const std::vector<uint8_t>& data) {
        std::string pem = "untouched";
        return renderCaCertPem(data, pem) ? pem : "refused";
    }
};

CertFixtures* CaCertPem::fixtures = nullptr;

TEST_F(CaCertPem, KeepsAPemCertificate) { EXPECT_EQ(render(bytes(fixtures->caPem())), fixtures->caPem()); }

TEST_F(CaCertPem, TurnsDerIntoPem) { EXPECT_EQ(render(fixtures->caDer()), fixtures->caPem()); }

TEST_F(CaCertPem, KeepsEveryCertificateAndNothingElse) {
    const std::string mixed = "comment line\n" + fixtures->caKeyPem() + fixtures->caPem() + fixtures->otherCaPem();
    const std::string pem = render(bytes(mixed));
    EXPECT_EQ(pem, fixtures->caPem() + fixtures->otherCaPem());
    EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(CaCertPem, RefusesWhatIsNoCertificate) {
    std::vector<uint8_t> der = fixtures->caDer();
    std::vector<uint8_t> longer = der;
    longer.push_back(0);
    const std::vector<std::vector<uint8_t>> refused = {
        {},
        bytes("hello"),
        bytes("-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n"),
        bytes(fixtures->caPem() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
        bytes(fixtures->caKeyPem()),
        std::vector<uint8_t>(der.begin(), der.begin() + static_cast<long>(der.size() / 2)),
        longer,
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        std::string pem = "untouched";
        EXPECT_FALSE(renderCaCertPem(refused[i], pem)) << i;
        EXPECT_EQ(pem, "untouched") << i;
    }
}

class CertFiles : public CaCertPem {
protected:
    TempRoot root;
    LogCapture log;

    static ParsedPayload cert(const std::string& data, const std::string& uuid = kUuid) {
        return payloadFromYaml("{type: cert, uuid: '" + uuid + "', data: \"" + data + "\"}");
    }
};

TEST_F(CertFiles, ApplyWritesThePemAndRebuildsTheStoreOnce) {
    for (int status : {0, 256}) {
        CommandRecorder commands(status);
        EXPECT_EQ(CertHandler().apply(cert(base64(fixtures->caDer()))), status == 0);
        EXPECT_EQ(readText(root.at(kCrt)), fixtures->caPem());
        EXPECT_EQ(fileMode(root.at(kCrt)), 0644u);
        EXPECT_EQ(commands.commands(), std::vector<std::string>{kRebuild});
        EXPECT_TRUE(log.contains(std::string("[CertHandler] installed CA cert uuid=") + kUuid, LOG_INFO));
    }
}

TEST_F(CertFiles, ApplyTwiceOverwritesAndRevertRemovesAndRebuilds) {
    CommandRecorder commands;
    ASSERT_TRUE(CertHandler().apply(cert(base64(fixtures->otherCaPem()))));
    ASSERT_TRUE(CertHandler().apply(cert(base64(fixtures->caPem()))));
    EXPECT_EQ(readText(root.at(kCrt)), fixtures->caPem());
    commands.clear();
    CertHandler().revert(cert(base64(fixtures->caPem())));
    EXPECT_EQ(fileMode(root.at(kCrt)), 0u);
    EXPECT_EQ(listDir(root.at("/usr/local/share/ca-certificates/nimbalos")), std::vector<std::string>{});
    EXPECT_EQ(commands.commands(), std::vector<std::string>{kRebuild});
}

struct BadCertCase {
    const char* name;
    std::string yaml;
    const char* logged;
};

const BadCertCase kBadCerts[] = {
    {"no data", std::string("{type: cert, uuid: ") + kUuid + "}", "[CertHandler] no data"},
    {"line break in the base64", std::string("{type: cert, uuid: ") + kUuid + ", data: \"QUJD\\nREVG\"}",
     "[CertHandler] bad base64"},
    {"no certificate", std::string("{type: cert, uuid: ") + kUuid + ", data: aGVsbG8=}",
     "[CertHandler] data holds no usable certificate"},
    {"uuid with a slash", "{type: cert, uuid: ../../../etc/x, data: aGVsbG8=}", ""},
};

class BadCert : public ::testing::TestWithParam<BadCertCase> {};

TEST_P(BadCert, WritesAndRunsNothing) {
    TempRoot root;
    CommandRecorder commands;
    LogCapture log;
    EXPECT_FALSE(CertHandler().apply(payloadFromYaml(GetParam().yaml)));
    if (*GetParam().logged) {
        EXPECT_TRUE(log.contains(GetParam().logged, LOG_ERR)) << log.dump();
    }
    EXPECT_TRUE(listDir(root.path()).empty());
    EXPECT_TRUE(commands.commands().empty());
}

INSTANTIATE_TEST_SUITE_P(, BadCert, ::testing::ValuesIn(kBadCerts),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

TEST_F(CertFiles, AFailedWriteFailsTheApplyBeforeTheRebuild) {
    CommandRecorder commands;
    ASSERT_TRUE(makeDirs("/usr/local/share/ca-certificates", 0755));
    writeText(root.at("/usr/local/share/ca-certificates/nimbalos"), "");  // a file, not a folder
    EXPECT_FALSE(CertHandler().apply(cert(base64(fixtures->caPem()))));
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_FALSE(log.contains("[CertHandler] installed"));
}

class Pkcs12Files : public CertFiles {
protected:
    static ParsedPayload identity(const std::string& data, const std::string& passwordYaml) {
        return payloadFromYaml(std::string("{type: pkcs12, uuid: ") + kUuid + ", data: \"" + data + "\"" +
                               (passwordYaml.empty() ? "" : ", password: " + passwordYaml) + "}");
    }
    // Stands in for the NSS tools: `tools` says whether they are installed,
    // `importStatus` is what the import answers. Each command is recorded,
    // the import with the standard input it got and whether the sealed
    // identity's folder held anything besides the sealed file.
    void fakeNss(bool tools, int importStatus = 0) {
        setCommandRunner([this, tools, importStatus](const std::vector<std::string>& argv, const std::string& input) {
            const std::string cmd = commandLine(argv);
            mSeen.push_back(cmd);
            int status = 0;  // among them: the database holds nothing
            if (cmd.rfind("which ", 0) == 0) status = tools ? 0 : 256;
            if (cmd.rfind("certutil -N ", 0) == 0) writeText(root.at("/etc/pki/nssdb/cert9.db"), "db");
            if (cmd.rfind("pk12util ", 0) == 0) {
                mSeenPassword = input;
                mPasswordOnDisk = fileExists(kBase + ".nss.pw");
                status = importStatus;
            }
            return CommandResult{status, "", ""};
        });
    }
    void TearDown() override { setCommandRunner({}); }
    std::vector<std::string> mSeen;
    std::string mSeenPassword;
    bool mPasswordOnDisk = true;
};

const char kNssTools[] = "which pk12util certutil";
std::string importLine() { return commandLine(Pkcs12Handler::importCommand(kBase + ".nss.p12")); }

TEST(Pkcs12Command, CarriesOnlyPathsAndReadsThePasswordFromStandardInput) {
    EXPECT_EQ(Pkcs12Handler::importCommand("/etc/ssl/private/nimbalos/u.p12"),
              (std::vector<std::string>{"pk12util", "-i", "/etc/ssl/private/nimbalos/u.p12", "-d", "sql:/etc/pki/nssdb",
                                        "-w", "/dev/stdin"}));
}

TEST_F(Pkcs12Files, WritesThePemPairCreatesTheDatabaseAndImportsUnderAOneTimePassword) {
    const std::string password = "it's \"q\" \\ $(x)";
    const std::vector<uint8_t> p12 = fixtures->pkcs12(password, "ident");
    ASSERT_FALSE(p12.empty());
    fakeNss(true);
    EXPECT_TRUE(Pkcs12Handler().apply(identity(base64(p12), "\"it's \\\"q\\\" \\\\ $(x)\"")));
    EXPECT_EQ(mSeen, (std::vector<std::string>{kNssTools, "certutil -N -d sql:/etc/pki/nssdb --empty-password",
                                               importLine()}));
    EXPECT_EQ(mSeenPassword.size(), 32u);
    EXPECT_EQ(mSeenPassword.find("it's"), std::string::npos);
    EXPECT_FALSE(mPasswordOnDisk);
    EXPECT_EQ(readText(root.at(kP12)), std::string(p12.begin(), p12.end()));
    EXPECT_EQ(readText(root.at(identityCertPath(kUuid))), fixtures->identityPem());
    const std::string key = readText(root.at(identityKeyPath(kUuid)));
    EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << key;
    for (const std::string& path : {kP12, identityCertPath(kUuid), identityKeyPath(kUuid)})
        EXPECT_EQ(fileMode(root.at(path)), 0600u) << path;
    EXPECT_EQ(fileMode(root.at("/etc/ssl/private/nimbalos")), 0700u);
    EXPECT_EQ(readText(root.at(kBase + ".nss")), "ident");
    EXPECT_EQ(readText(root.at("/var/lib/nimbalprofiled/nssdb-created")), "/etc/pki\n/etc/pki/nssdb\n");
    EXPECT_TRUE(log.contains(std::string("[Pkcs12Handler] installed identity cert uuid=") + kUuid, LOG_INFO));
    for (const auto& [priority, line] : log.lines()) EXPECT_EQ(line.find("it's"), std::string::npos) << line;
    EXPECT_EQ(listDir(root.at("/etc/ssl/private/nimbalos")),
              (std::vector<std::string>{std::string(kUuid) + "-cert.pem", std::string(kUuid) + "-key.pem",
                                        std::string(kUuid) + ".nss", std::string(kUuid) + ".p12"}));
}

TEST_F(Pkcs12Files, AnIdentityWithoutFriendlyNameIsNamedAfterItsUuid) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("", "");
    ASSERT_FALSE(p12.empty());
    ASSERT_TRUE(makeDirs("/etc/pki/nssdb", 0755));
    writeText(root.at("/etc/pki/nssdb/cert9.db"), "the administrator's");
    fakeNss(true);
    EXPECT_TRUE(Pkcs12Handler().apply(identity(base64(p12), "")));
    EXPECT_EQ(mSeen, (std::vector<std::string>{kNssTools, importLine()}));
    EXPECT_EQ(readText(root.at(kBase + ".nss")), std::string("nimbalos-") + kUuid);
    EXPECT_FALSE(fileExists("/var/lib/nimbalprofiled/nssdb-created"));
}

TEST_F(Pkcs12Files, AChangedIdentityReplacesTheEntryTheEarlierOneImported) {
    fakeNss(true);
    ASSERT_TRUE(Pkcs12Handler().apply(identity(base64(fixtures->pkcs12("pw", "before")), "pw")));
    mSeen.clear();
    ASSERT_TRUE(Pkcs12Handler().apply(identity(base64(fixtures->pkcs12("pw", "after")), "pw")));
    EXPECT_EQ(mSeen,
              (std::vector<std::string>{kNssTools, "certutil -F -d sql:/etc/pki/nssdb -n before", importLine()}));
    EXPECT_EQ(readText(root.at(kBase + ".nss")), "after");
}

TEST_F(Pkcs12Files, WithoutTheNssToolsThePemPairStillServesAndTheLogNamesThePackage) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("pw", "ident");
    fakeNss(false);
    EXPECT_TRUE(Pkcs12Handler().apply(identity(base64(p12), "pw")));
    EXPECT_EQ(mSeen, std::vector<std::string>{kNssTools});
    EXPECT_TRUE(log.contains("(package libnss3-tools)", LOG_WARNING)) << log.dump();
    EXPECT_EQ(readText(root.at(identityCertPath(kUuid))), fixtures->identityPem());
    EXPECT_FALSE(fileExists("/etc/pki"));
}

TEST_F(Pkcs12Files, AFailedImportFailsTheApplyAndTakesBackTheDatabaseItCreated) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("pw", "ident");
    fakeNss(true, 256);
    EXPECT_FALSE(Pkcs12Handler().apply(identity(base64(p12), "pw")));
    EXPECT_TRUE(log.contains("[Pkcs12Handler] the NSS database /etc/pki/nssdb refused the identity", LOG_ERR));
    EXPECT_FALSE(log.contains("[Pkcs12Handler] installed"));
    EXPECT_FALSE(fileExists("/etc/pki"));
    EXPECT_FALSE(fileExists("/var/lib/nimbalprofiled/nssdb-created"));
    EXPECT_FALSE(fileExists(kBase + ".nss.pw"));
    EXPECT_FALSE(fileExists(kBase + ".nss.p12"));
}

TEST_F(Pkcs12Files, AWrongPasswordOrDamagedDataWritesAndRunsNothing) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("right", "ident");
    fakeNss(true);
    for (const std::string& data : {base64(p12), base64("p12 bytes")}) {
        EXPECT_FALSE(Pkcs12Handler().apply(identity(data, "wrong")));
        EXPECT_TRUE(log.contains("[Pkcs12Handler] cannot open the identity", LOG_ERR));
        log.clear();
    }
    EXPECT_TRUE(mSeen.empty());
    EXPECT_TRUE(listDir(root.path()).empty());
}

TEST_F(Pkcs12Files, MissingOrBadDataWritesNothing) {
    CommandRecorder commands;
    EXPECT_FALSE(Pkcs12Handler().apply(payloadFromYaml(std::string("{type: pkcs12, uuid: ") + kUuid + "}")));
    EXPECT_TRUE(log.contains("[Pkcs12Handler] no data", LOG_ERR));
    log.clear();
    EXPECT_FALSE(Pkcs12Handler().apply(identity("not base64!", "pw")));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_TRUE(listDir(root.path()).empty());
    EXPECT_TRUE(commands.commands().empty());
}

TEST_F(Pkcs12Files, AFailedWriteFailsTheApplyBeforeTheImport) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("pw", "ident");
    fakeNss(true);
    ASSERT_TRUE(makeDirs("/etc/ssl/private", 0700));
    writeText(root.at("/etc/ssl/private/nimbalos"), "");
    EXPECT_FALSE(Pkcs12Handler().apply(identity(base64(p12), "pw")));
    EXPECT_TRUE(mSeen.empty());
}

TEST_F(Pkcs12Files, RevertRemovesTheNssEntryTheFilesTheDatabaseAndTheFolder) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("pw", "it's mine");
    fakeNss(true);
    ASSERT_TRUE(Pkcs12Handler().apply(identity(base64(p12), "pw")));
    writeText(root.at("/etc/pki/nssdb/key4.db"), "db");
    mSeen.clear();
    Pkcs12Handler().revert(identity(base64(p12), "pw"));
    EXPECT_EQ(mSeen,
              (std::vector<std::string>{
                  kNssTools, "certutil -F -d sql:/etc/pki/nssdb -n 'it'\\''s mine'", kNssTools,
                  "sh -c '! certutil -K -d \"$1\" >/dev/null 2>&1 && ! certutil -L -d \"$1\" | tail -n +5 | grep -q .' "
                  "sh sql:/etc/pki/nssdb"}));
    EXPECT_FALSE(fileExists("/etc/ssl/private/nimbalos"));
    EXPECT_FALSE(fileExists("/etc/pki"));
    EXPECT_FALSE(fileExists("/var/lib/nimbalprofiled/nssdb-created"));
    EXPECT_TRUE(fileExists("/etc/ssl/private"));
}

TEST_F(Pkcs12Files, RevertLeavesOtherIdentitiesAndADatabaseTheDaemonDidNotCreate) {
    const std::vector<uint8_t> p12 = fixtures->pkcs12("pw", "ident");
    ASSERT_TRUE(makeDirs("/etc/pki/nssdb", 0755));
    writeText(root.at("/etc/pki/nssdb/cert9.db"), "the administrator's");
    fakeNss(true);
    ASSERT_TRUE(Pkcs12Handler().apply(identity(base64(p12), "pw")));
    writeText(root.at("/etc/ssl/private/nimbalos/other.p12"), "x");
    Pkcs12Handler().revert(identity(base64(p12), "pw"));
    EXPECT_EQ(listDir(root.at("/etc/ssl/private/nimbalos")), std::vector<std::string>{"other.p12"});
    EXPECT_EQ(readText(root.at("/etc/pki/nssdb/cert9.db")), "the administrator's");
}

}  // namespace
