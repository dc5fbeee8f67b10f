#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PayloadHandlers.h"
#include "LdapHandler.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kLdapConf[] = "/etc/ldap/ldap.conf";
const char kNslcdConf[] = "/etc/nslcd.conf";
const std::vector<std::string> kRestart = {"systemctl try-restart nslcd 2>/dev/null"};

struct RenderCase {
    const char* name;
    const char* yaml;
    const char* ldapConf;
    const char* nslcdConf;
};

const RenderCase kRenderCases[] = {
    {"host only", "{type: ldap, uuid: l1, host: ldap.example.com}",
     "# NimbalOS managed\nURI ldaps://ldap.example.com\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldaps://ldap.example.com\nssl on\n"
     "tls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    {"ssl false", "{type: ldap, uuid: l1, host: h, ssl: false}",
     "# NimbalOS managed\nURI ldap://h\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldap://h\nssl off\n"
     "tls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    {"ssl 0", "{type: ldap, uuid: l1, host: h, ssl: 0}",
     "# NimbalOS managed\nURI ldap://h\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldap://h\nssl off\n"
     "tls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    {"ssl no", "{type: ldap, uuid: l1, host: h, ssl: no}",
     "# NimbalOS managed\nURI ldap://h\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldap://h\nssl off\n"
     "tls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    {"no host keeps the scheme", "{type: ldap, uuid: l1}",
     "# NimbalOS managed\nURI ldaps://\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldaps://\nssl on\n"
     "tls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    {"base and bind", "{type: ldap, uuid: l1, host: h, username: 'cn=admin,dc=ex,dc=com', password: s3cret,"
     " search-settings: {scope: sub, base: 'ou=My Unit,dc=ex,dc=com'}}",
     "# NimbalOS managed\nURI ldaps://h\nBASE ou=My Unit,dc=ex,dc=com\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldaps://h\nbase ou=My Unit,dc=ex,dc=com\n"
     "binddn cn=admin,dc=ex,dc=com\nbindpw s3cret\nssl on\ntls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    {"password without user binds nothing", "{type: ldap, uuid: l1, host: h, password: s3cret}",
     "# NimbalOS managed\nURI ldaps://h\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldaps://h\nssl on\n"
     "tls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    // nslcd refuses a bindpw line without a value.
    {"user without password has no bindpw line", "{type: ldap, uuid: l1, host: h, username: 'cn=a'}",
     "# NimbalOS managed\nURI ldaps://h\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldaps://h\nbinddn cn=a\nssl on\n"
     "tls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    // LDAP's own escapes and a password's quotes reach the files as the profile wrote them.
    {"escapes are undone", "{type: ldap, uuid: l1, host: h, username: 'cn=Smith\\, John,dc=ex',"
     " password: 'pa\"ss\\word # x', search-settings: {base: 'o=A \"B\" \\2C C'}}",
     "# NimbalOS managed\nURI ldaps://h\nBASE o=A \"B\" \\2C C\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldaps://h\nbase o=A \"B\" \\2C C\n"
     "binddn cn=Smith\\, John,dc=ex\nbindpw pa\"ss\\word # x\nssl on\n"
     "tls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    {"shell text stays data", "{type: ldap, uuid: l1, host: \"h; reboot $(id) `id`\", password: \"'$(x)'\","
     " username: \"{ }\"}",
     "# NimbalOS managed\nURI ldaps://h; reboot $(id) `id`\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldaps://h; reboot $(id) `id`\nbinddn { }\nbindpw '$(x)'\n"
     "ssl on\ntls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
};

class LdapApply : public ::testing::TestWithParam<RenderCase> {};

TEST_P(LdapApply, WritesBothFilesAndRestartsNslcd) {
    TempRoot root;
    makeDirs("/etc/ldap", 0755);
    const ParsedPayload payload = payloadFromYaml(GetParam().yaml);
    ASSERT_EQ(payload.type, "ldap");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_TRUE(LdapHandler().apply(payload));
    EXPECT_EQ(readText(root.at(kLdapConf)), GetParam().ldapConf);
    EXPECT_EQ(readText(root.at(kNslcdConf)), GetParam().nslcdConf);
    EXPECT_EQ(fileMode(root.at(kLdapConf)), 0644u);
    EXPECT_EQ(fileMode(root.at(kNslcdConf)), 0600u);
    EXPECT_EQ(commands.commands(), kRestart);
    EXPECT_TRUE(log.contains("[LdapHandler] configured LDAP host=", LOG_INFO)) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, LdapApply, ::testing::ValuesIn(kRenderCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(LdapApplyLog, NamesTheHostAndNeverThePassword) {
    TempRoot root;
    makeDirs("/etc/ldap", 0755);
    const ParsedPayload payload =
        payloadFromYaml("{type: ldap, uuid: l1, host: dir.example.org, username: 'cn=a', password: Zq9-secret}");
    CommandRecorder commands;
    LogCapture log;
    LdapHandler().apply(payload);
    EXPECT_TRUE(log.contains("[LdapHandler] configured LDAP host=dir.example.org", LOG_INFO)) << log.dump();
    EXPECT_FALSE(log.contains("Zq9-secret")) << log.dump();
}

struct HostileCase {
    const char* name;
    const char* yaml;
};

// Values whose line break would add a directive of its own.
const HostileCase kHostileCases[] = {
    {"host with a line feed", "{type: ldap, uuid: l1, host: \"h\\nbindpw x\"}"},
    {"host with a carriage return", "{type: ldap, uuid: l1, host: \"h\\rssl off\"}"},
    {"user with a line feed", "{type: ldap, uuid: l1, host: h, username: \"cn=a\\nuri ldap://evil\"}"},
    {"password with a line feed", "{type: ldap, uuid: l1, host: h, username: a, password: \"p\\nuri ldap://evil\"}"},
    {"base with a line feed", "{type: ldap, uuid: l1, host: h, search-settings: {base: \"dc=x\\nURI ldap://evil\"}}"},
};

class LdapHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(LdapHostile, IsRefusedWithoutTouchingTheSystem) {
    TempRoot root;
    makeDirs("/etc/ldap", 0755);
    writeText(root.at(kLdapConf), "original\n");
    const ParsedPayload payload = payloadFromYaml(GetParam().yaml);
    ASSERT_EQ(payload.type, "ldap");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_FALSE(LdapHandler().apply(payload));
    EXPECT_EQ(readText(root.at(kLdapConf)), "original\n");
    EXPECT_FALSE(fileExists(kNslcdConf));
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_TRUE(log.contains("holds a control character", LOG_WARNING)) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, LdapHostile, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(LdapApplyFailures, AMissingLdapDirectoryStillWritesNslcd) {
    TempRoot root;
    makeDirs("/etc", 0755);
    const ParsedPayload payload = payloadFromYaml("{type: ldap, uuid: l1, host: h}");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_TRUE(LdapHandler().apply(payload));
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot write", LOG_ERR));
    EXPECT_FALSE(fileExists(kLdapConf));
    EXPECT_EQ(fileMode(root.at(kNslcdConf)), 0600u);
    EXPECT_EQ(commands.commands(), kRestart);
}

TEST(LdapRevert, LeavesThePlaceholderAndRemovesNslcd) {
    TempRoot root;
    makeDirs("/etc/ldap", 0755);
    const ParsedPayload payload = payloadFromYaml("{type: ldap, uuid: l1, host: h, username: a, password: b}");
    {
        CommandRecorder applying;
        LdapHandler().apply(payload);
    }
    CommandRecorder commands;
    LogCapture log;
    LdapHandler().revert(payload);
    EXPECT_EQ(readText(root.at(kLdapConf)), "# No LDAP configured\n");
    EXPECT_EQ(fileMode(root.at(kLdapConf)), 0644u);
    EXPECT_FALSE(fileExists(kNslcdConf));
    EXPECT_EQ(commands.commands(), kRestart);
    EXPECT_FALSE(log.contains("[LdapHandler]")) << log.dump();
}

}  // namespace
