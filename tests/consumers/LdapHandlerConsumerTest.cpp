/*
 * Applies LDAP payloads to the system's real files and then lets the programs that use those files
 * report what they understood: libldap through Python's ldap module, and nslcd through its debug
 * dump. Each test builds a payload from YAML, calls apply on a temporary LdapHandler and compares
 * the reported text line by line or as a whole. The handler objects share nothing, so revert has
 * to work from the payload and from what is on disk. The fixture reverts after each test, which
 * keeps one test's settings out of the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "ConsumerSupport.h"
#include "payloads/LdapHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

// What libldap makes of /etc/ldap/ldap.conf: URI, base and CA file, one a line.
std::string ldapClientView() {
    std::string out;
    // Python's print ends each option with a line feed, so expected strings close with one too.
    capture(
        "/usr/bin/python3 -c 'import ldap\n"
        "for o in (ldap.OPT_URI, ldap.OPT_DEFBASE, ldap.OPT_X_TLS_CACERTFILE): print(ldap.get_option(o))'",
        out);
    return out;
}

// nslcd's own dump of the configuration it read, up to the point where it
// serves requests; empty when it refused the file.
std::string nslcdView() {
    OutputWatch nslcd({"nslcd", "-d"});
    // nslcd prints this message after its configuration dump, so once it is seen the dump is
    // complete.
    if (!nslcd.waitFor("nslcd: accepting connections", std::chrono::seconds(20))) {
        // ADD_FAILURE marks the test as failed without returning; an ASSERT macro would not
        // compile in a function that returns a string.
        ADD_FAILURE() << "nslcd did not start:\n" << nslcd.output();
        return "";
    }
    return nslcd.output();
}

bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// nslcd runs here in the foreground of each test, not under systemd, so the
// handler's systemctl calls are only recorded.
class LdapConsumer : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. The payload carries just type and uuid, so revert must not
    // depend on the host or search settings.
    void TearDown() override { LdapHandler().revert(payloadFromYaml("{type: ldap, uuid: l}")); }

    // As a fixture member it outlives TearDown, so the commands of the final revert are recorded
    // as well.
    CommandRecorder mCommands;
};

TEST_F(LdapConsumer, ClientLibraryAndNslcdReadTheValuesAsWritten) {
    ASSERT_TRUE(LdapHandler().apply(
        payloadFromYaml("{type: ldap, uuid: l, host: ldap.example.com, username: 'cn=Smith\\, John,dc=example,dc=com',"
                        " password: 'pa\"ss\\word # x', search-settings: {base: 'ou=My Unit,dc=example,dc=com'}}")));
    // The payload names neither ssl nor a port, so this also pins the defaults: ldaps and 636.
    EXPECT_EQ(ldapClientView(),
              "ldaps://ldap.example.com:636\nou=My Unit,dc=example,dc=com\n/etc/ssl/certs/ca-certificates.crt\n");

    struct stat st {};
    ASSERT_EQ(::stat("/etc/nslcd.conf", &st), 0);
    // The mask keeps setuid, setgid and sticky bits in the comparison. The file holds the bind
    // password, so nobody but its owner may read it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    const std::string view = nslcdView();
    for (const char* line :
         {"nslcd: DEBUG: CFG: uri ldaps://ldap.example.com",
          "nslcd: DEBUG: CFG: binddn cn=Smith\\, John,dc=example,dc=com", "nslcd: DEBUG: CFG: bindpw ***",
          "nslcd: DEBUG: CFG: base ou=My Unit,dc=example,dc=com", "nslcd: DEBUG: CFG: ssl on",
          "nslcd: DEBUG: CFG: tls_cacertfile /etc/ssl/certs/ca-certificates.crt"})
        EXPECT_TRUE(hasLine(view, line)) << line << "\n" << view;
}

TEST_F(LdapConsumer, PlainLdapWithABindDnAndNoPasswordStillStartsNslcd) {
    ASSERT_TRUE(LdapHandler().apply(
        payloadFromYaml("{type: ldap, uuid: l, host: dir.example.org, ssl: false, username: 'cn=reader',"
                        " search-settings: {base: 'dc=example,dc=org'}}")));
    // With ssl false the scheme and the port change together, from ldaps and 636 to ldap and 389.
    EXPECT_EQ(ldapClientView(), "ldap://dir.example.org:389\ndc=example,dc=org\n/etc/ssl/certs/ca-certificates.crt\n");
    const std::string view = nslcdView();
    EXPECT_TRUE(hasLine(view, "nslcd: DEBUG: CFG: uri ldap://dir.example.org")) << view;
    EXPECT_TRUE(hasLine(view, "nslcd: DEBUG: CFG: binddn cn=reader")) << view;
    EXPECT_TRUE(hasLine(view, "nslcd: DEBUG: CFG: ssl off")) << view;
}

TEST_F(LdapConsumer, ShellTextInValuesStaysData) {
    ASSERT_TRUE(LdapHandler().apply(payloadFromYaml(
        "{type: ldap, uuid: l, host: \"h$(touch /tmp/pwned)`touch /tmp/pwned`;{x}\", username: \"cn=a'; touch /tmp/pwned\","
        " password: \"'$(touch /tmp/pwned)'\", search-settings: {base: 'dc=x'}}")));
    const std::string view = nslcdView();
    EXPECT_TRUE(hasLine(view, "nslcd: DEBUG: CFG: binddn cn=a'; touch /tmp/pwned")) << view;
    // The marker file would appear if a shell had run one of the values.
    EXPECT_FALSE(fileExists("/tmp/pwned"));
}

TEST_F(LdapConsumer, TheNameServiceAsksNslcdForUsersAndGroups) {
    ASSERT_TRUE(LdapHandler().apply(payloadFromYaml("{type: ldap, uuid: l, host: ldap.example.com}")));
    std::string out;
    // Splitting the service list makes "ldap" count only as a word of its own. Lines are printed
    // in file order, so the expected text relies on passwd, group, shadow.
    capture(
        "/usr/bin/python3 -c 'import re\n"
        "for l in open(\"/etc/nsswitch.conf\"):\n"
        " m = re.match(r\"(passwd|group|shadow):(.*)\", l)\n"
        " m and print(m.group(1), \"ldap\" in m.group(2).split())'",
        out);
    EXPECT_EQ(out, "passwd True\ngroup True\nshadow True\n");
}

TEST_F(LdapConsumer, RevertPutsTheAdministratorsFilesBack) {
    std::string ldapConf, nsswitch;
    // ldap.conf may be absent beforehand, so its presence is remembered next to its text;
    // nsswitch.conf must exist.
    const bool hadLdapConf = readFile("/etc/ldap/ldap.conf", ldapConf);
    ASSERT_TRUE(readFile("/etc/nsswitch.conf", nsswitch));
    const bool hadNslcdConf = fileExists("/etc/nslcd.conf");
    const ParsedPayload payload = payloadFromYaml("{type: ldap, uuid: l, host: ldap.example.com}");
    ASSERT_TRUE(LdapHandler().apply(payload));
    // TearDown reverts once more after this, so a second revert must do no harm.
    LdapHandler().revert(payload);
    EXPECT_EQ(ldapClientView().find("ldap.example.com"), std::string::npos);
    EXPECT_EQ(readText("/etc/nsswitch.conf"), nsswitch);
    EXPECT_EQ(fileExists("/etc/ldap/ldap.conf"), hadLdapConf);
    if (hadLdapConf) {
        EXPECT_EQ(readText("/etc/ldap/ldap.conf"), ldapConf);
    }
    EXPECT_EQ(fileExists("/etc/nslcd.conf"), hadNslcdConf);
}

}  // namespace
