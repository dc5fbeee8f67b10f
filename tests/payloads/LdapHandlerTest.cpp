/*
 * Exercises how an LDAP payload becomes system configuration and how it is taken back. Applying
 * one asks dpkg for two packages, writes ldap.conf and nslcd.conf, adds ldap to nsswitch.conf and
 * restarts nslcd; reverting restores what stood there before. Tests that run the handler first
 * build a TempRoot, fill it through installDirectoryClient, and then install a command runner,
 * because the handler finds its files and its runner through process-wide state rather than
 * arguments. addLdapToNsswitch and readLdap are tested directly, on plain text and on a parsed
 * tree, and need none of that setup.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "payloads/LdapHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

// Paths as the handler knows them. Tests pass them through root.at to read or write the copy
// inside the TempRoot, while makeDirs and fileExists are handed the plain path.
const char kLdapConf[] = "/etc/ldap/ldap.conf";
const char kNslcdConf[] = "/etc/nslcd.conf";
const char kNsswitch[] = "/etc/nsswitch.conf";
// Starting point of the handler tests, and the exact text that a refusal or a revert must leave
// behind, down to the column spacing.
const char kStockNsswitch[] =
    "# /etc/nsswitch.conf\n\npasswd:         files systemd\ngroup:          files systemd\n"
    "shadow:         files systemd\ngshadow:        files systemd\n\nhosts:          files dns\n";
// The stock text after an apply: passwd, group and shadow gain ldap as their last source, while
// gshadow, hosts and the spacing stay as they were.
const char kLdapNsswitch[] =
    "# /etc/nsswitch.conf\n\npasswd:         files systemd ldap\ngroup:          files systemd ldap\n"
    "shadow:         files systemd ldap\ngshadow:        files systemd\n\nhosts:          files dns\n";
// The handler's command must match this character for character. Each '\'' closes the
// single-quoted script, adds a literal quote and opens it again, so the inner shell sees
// -f='${db:Status-Status}' and expands nothing in it. The trailing "sh nslcd" become $0 and $1,
// which keeps the package name out of the script text. grep -x wants the whole line, so a status
// of "not-installed" does not count as installed.
const char kAskNslcd[] =
    "sh -c 'dpkg-query -W -f='\\''${db:Status-Status}'\\'' -- \"$1\" | grep -qx installed' sh nslcd";
// Differs from the query above in its last argument alone. Neither string contains the other, so
// FailingCommand can be given one whole query and fail just that one.
const char kAskNssModule[] =
    "sh -c 'dpkg-query -W -f='\\''${db:Status-Status}'\\'' -- \"$1\" | grep -qx installed' sh libnss-ldapd";
const char kRestartNslcd[] = "systemctl restart nslcd";
// The packages are asked for, then nslcd restarts.
const std::vector<std::string> kRestart = {kAskNslcd, kAskNssModule, kRestartNslcd};

// What a stock system with libldap-common has.
void installDirectoryClient(const TempRoot& root) {
    // The plain path lands inside the TempRoot, so one must be alive before this call. A failed
    // ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(makeDirs("/etc/ldap", 0755));
    writeText(root.at(kNsswitch), kStockNsswitch);
}

// Runs no command; the one that holds `failing` fails, every other succeeds.
class FailingCommand {
public:
    // Matches by substring, so a needle that is too short would fail several commands at once. The
    // runner holds a pointer to this object and records each command before deciding its result,
    // which puts the failing one in the list too.
    explicit FailingCommand(std::string failing) {
        setCommandRunner(statusRunner([this, failing](const std::string& cmd) {
            mCommands.push_back(cmd);
            // A wait status keeps the exit code in its second byte, so 1 << 8 (256) reads as
            // "exited with code 1".
            return cmd.find(failing) == std::string::npos ? 0 : 1 << 8;
        }));
    }
    // The runner must be taken out before mCommands dies, or a later command would write through a
    // dangling pointer.
    ~FailingCommand() { setCommandRunner({}); }
    // A copy would not be the object the runner points to, and its destructor would remove the
    // runner while the first object still needs it.
    FailingCommand(const FailingCommand&) = delete;
    FailingCommand& operator=(const FailingCommand&) = delete;
    const std::vector<std::string>& commands() const { return mCommands; }

private:
    std::vector<std::string> mCommands;
};

// One payload and the full text expected in each of the two files, so the order of the lines
// counts as well as their content.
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
    {"base and bind",
     "{type: ldap, uuid: l1, host: h, username: 'cn=admin,dc=ex,dc=com', password: s3cret,"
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
    {"escapes are undone",
     "{type: ldap, uuid: l1, host: h, username: 'cn=Smith\\, John,dc=ex',"
     " password: 'pa\"ss\\word # x', search-settings: {base: 'o=A \"B\" \\2C C'}}",
     "# NimbalOS managed\nURI ldaps://h\nBASE o=A \"B\" \\2C C\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldaps://h\nbase o=A \"B\" \\2C C\n"
     "binddn cn=Smith\\, John,dc=ex\nbindpw pa\"ss\\word # x\nssl on\n"
     "tls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
    {"shell text stays data",
     "{type: ldap, uuid: l1, host: \"h; reboot $(id) `id`\", password: \"'$(x)'\","
     " username: \"{ }\"}",
     "# NimbalOS managed\nURI ldaps://h; reboot $(id) `id`\nTLS_CACERT /etc/ssl/certs/ca-certificates.crt\n",
     "# NimbalOS managed\nuid nslcd\ngid nslcd\nuri ldaps://h; reboot $(id) `id`\nbinddn { }\nbindpw '$(x)'\n"
     "ssl on\ntls_cacertfile /etc/ssl/certs/ca-certificates.crt\n"},
};

class LdapApply : public ::testing::TestWithParam<RenderCase> {};

// Runs a whole successful apply for each row and looks at every trace it leaves: both files, their
// modes, the name service switch, the commands and the log.
TEST_P(LdapApply, WritesBothFilesAndRestartsNslcd) {
    TempRoot root;
    installDirectoryClient(root);
    const ParsedPayload payload = payloadFromYaml(GetParam().yaml);
    ASSERT_EQ(payload.type, "ldap");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_TRUE(LdapHandler().apply(payload));
    EXPECT_EQ(readText(root.at(kLdapConf)), GetParam().ldapConf);
    EXPECT_EQ(readText(root.at(kNslcdConf)), GetParam().nslcdConf);
    EXPECT_EQ(fileMode(root.at(kLdapConf)), 0644u);
    // nslcd.conf can carry bindpw in clear text, so only its owner may read it; ldap.conf never
    // gets the password and stays readable to everyone.
    EXPECT_EQ(fileMode(root.at(kNslcdConf)), 0600u);
    EXPECT_EQ(readText(root.at(kNsswitch)), kLdapNsswitch);
    // Compares the complete list, so an extra command, a missing one or a changed order fails
    // here.
    EXPECT_EQ(commands.commands(), kRestart);
    EXPECT_TRUE(log.contains("[LdapHandler] configured LDAP host=", LOG_INFO)) << log.dump();
}

// The prefix is left empty, so a test is called LdapApply.<test>/<case>. gtest wants these
// suffixes unique and free of blanks, hence caseName on the row's name.
INSTANTIATE_TEST_SUITE_P(, LdapApply, ::testing::ValuesIn(kRenderCases),
                         [](const auto& info) { return caseName(info.param.name); });

// The password is a string that occurs nowhere else in the payload, so finding it in the log can
// only mean that the handler wrote it there.
TEST(LdapApplyLog, NamesTheHostAndNeverThePassword) {
    TempRoot root;
    installDirectoryClient(root);
    const ParsedPayload payload =
        payloadFromYaml("{type: ldap, uuid: l1, host: dir.example.org, username: 'cn=a', password: Zq9-secret}");
    CommandRecorder commands;
    LogCapture log;
    LdapHandler().apply(payload);
    EXPECT_TRUE(log.contains("[LdapHandler] configured LDAP host=dir.example.org", LOG_INFO)) << log.dump();
    EXPECT_FALSE(log.contains("Zq9-secret")) << log.dump();
}

// The break is written \\n in C++, so the YAML text holds \n inside a double-quoted scalar and the
// parser turns it into a real line feed. The handler thus sees a value of two lines.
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

// The check has to come before anything else the handler does: even the package queries, which
// change nothing, must not have run.
TEST_P(LdapHostile, IsRefusedWithoutTouchingTheSystem) {
    TempRoot root;
    installDirectoryClient(root);
    // Gives ldap.conf a known content, so that an overwrite shows up. nslcd.conf is left absent,
    // so there its mere existence would show a write.
    writeText(root.at(kLdapConf), "original\n");
    const ParsedPayload payload = payloadFromYaml(GetParam().yaml);
    ASSERT_EQ(payload.type, "ldap");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_FALSE(LdapHandler().apply(payload));
    EXPECT_EQ(readText(root.at(kLdapConf)), "original\n");
    EXPECT_FALSE(fileExists(kNslcdConf));
    EXPECT_EQ(readText(root.at(kNsswitch)), kStockNsswitch);
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_TRUE(log.contains("holds a control character", LOG_WARNING)) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, LdapHostile, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return caseName(info.param.name); });

struct NsswitchCase {
    const char* name;
    const char* before;
    const char* after;
};

// Rows are whole files before and after. In "names are whole words", passwd lists ldapx, which is
// another word, so ldap is still appended; the commented #group line does not count as the group
// entry; and shadow:files works without a blank after the colon. Databases that are missing are
// added at the end in the order passwd, group, shadow, each as "files ldap". A last line without a
// line feed gets one.
const NsswitchCase kNsswitchCases[] = {
    {"stock Debian", kStockNsswitch, kLdapNsswitch},
    {"already asked stays as it is", "passwd: files ldap\ngroup: ldap files\nshadow: files ldap # site\n",
     "passwd: files ldap\ngroup: ldap files\nshadow: files ldap # site\n"},
    {"a comment after the sources stays after them", "passwd: files # local only\ngroup: files\nshadow: files\n",
     "passwd: files ldap # local only\ngroup: files ldap\nshadow: files ldap\n"},
    {"missing databases are added", "hosts: files dns\n",
     "hosts: files dns\npasswd: files ldap\ngroup: files ldap\n"
     "shadow: files ldap\n"},
    {"no file at all", "", "passwd: files ldap\ngroup: files ldap\nshadow: files ldap\n"},
    // Only the source list counts, never a word that merely contains ldap.
    {"names are whole words", "passwd: files ldapx\n#group: ldap\ngroup: files\nshadow:files\nnetgroup: nis\n",
     "passwd: files ldapx ldap\n#group: ldap\ngroup: files ldap\nshadow:files ldap\nnetgroup: nis\n"},
    {"a last line without a line feed", "passwd: files\ngroup: files\nshadow: files",
     "passwd: files ldap\ngroup: files ldap\nshadow: files ldap\n"},
};

class LdapNsswitch : public ::testing::TestWithParam<NsswitchCase> {};

// A pure function from text to text, so no TempRoot or command runner is needed.
TEST_P(LdapNsswitch, AsksLdapForUsersGroupsAndShadow) {
    EXPECT_EQ(addLdapToNsswitch(GetParam().before), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(, LdapNsswitch, ::testing::ValuesIn(kNsswitchCases),
                         [](const auto& info) { return caseName(info.param.name); });

// The query serves as FailingCommand's needle, and commands lists what may have run by the time
// the handler gives up.
struct MissingCase {
    const char* name;
    const char* query;
    const char* package;
    std::vector<std::string> commands;
};

// nslcd is asked for first. When that fails the handler stops, so the list has one entry; when the
// module is missing, nslcd was already found and the list has two.
const MissingCase kMissingCases[] = {
    {"no nslcd", kAskNslcd, "nslcd", {kAskNslcd}},
    {"no NSS module", kAskNssModule, "libnss-ldapd", {kAskNslcd, kAskNssModule}},
};

class LdapMissingPackage : public ::testing::TestWithParam<MissingCase> {};

// A missing package must be noticed before any file is written, since nsswitch.conf would
// otherwise name a source that nothing serves.
TEST_P(LdapMissingPackage, IsRefusedNamingThePackage) {
    TempRoot root;
    installDirectoryClient(root);
    FailingCommand commands(GetParam().query);
    LogCapture log;
    EXPECT_FALSE(LdapHandler().apply(payloadFromYaml("{type: ldap, uuid: l1, host: h}")));
    EXPECT_TRUE(log.contains(std::string("[LdapHandler] refused: the ") + GetParam().package +
                                 " package is not installed",
                             LOG_ERR))
        << log.dump();
    EXPECT_FALSE(fileExists(kNslcdConf));
    EXPECT_EQ(readText(root.at(kNsswitch)), kStockNsswitch);
    EXPECT_EQ(commands.commands(), GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(, LdapMissingPackage, ::testing::ValuesIn(kMissingCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(LdapApplyFailures, AMissingLdapFolderIsCreated) {
    TempRoot root;
    installDirectoryClient(root);
    // rmdir removes empty directories only, which holds because installDirectoryClient puts
    // nothing in this one.
    ASSERT_EQ(::rmdir(root.at("/etc/ldap").c_str()), 0);
    CommandRecorder commands;
    EXPECT_TRUE(LdapHandler().apply(payloadFromYaml("{type: ldap, uuid: l1, host: h}")));
    EXPECT_EQ(fileMode(root.at("/etc/ldap")), 0755u);
    EXPECT_EQ(fileMode(root.at(kLdapConf)), 0644u);
    EXPECT_EQ(fileMode(root.at(kNslcdConf)), 0600u);
}

// The restart is the last command, so its failure comes after both queries succeeded. The apply
// must then report failure and must not log that LDAP is configured.
TEST(LdapApplyFailures, AnNslcdThatDoesNotRestartFailsTheApply) {
    TempRoot root;
    installDirectoryClient(root);
    FailingCommand commands(kRestartNslcd);
    LogCapture log;
    EXPECT_FALSE(LdapHandler().apply(payloadFromYaml("{type: ldap, uuid: l1, host: h}")));
    EXPECT_EQ(commands.commands(), kRestart);
    EXPECT_TRUE(log.contains("[LdapHandler] nslcd did not restart", LOG_ERR)) << log.dump();
    EXPECT_FALSE(log.contains("[LdapHandler] configured")) << log.dump();
}

// A regular file in the folder's place blocks the write even for root, whom permission bits would
// not stop. The apply fails while it saves the original of ldap.conf: the two queries have run,
// the restart has not.
TEST(LdapApplyFailures, AnUnwritableFileFailsBeforeNslcdRestarts) {
    TempRoot root;
    installDirectoryClient(root);
    ASSERT_EQ(::rmdir(root.at("/etc/ldap").c_str()), 0);
    writeText(root.at("/etc/ldap"), "a file where the folder should be\n");
    CommandRecorder commands;
    LogCapture log;
    EXPECT_FALSE(LdapHandler().apply(payloadFromYaml("{type: ldap, uuid: l1, host: h}")));
    EXPECT_TRUE(log.contains("[LdapHandler] cannot keep the original of /etc/ldap/ldap.conf", LOG_ERR)) << log.dump();
    EXPECT_EQ(commands.commands(), (std::vector<std::string>{kAskNslcd, kAskNssModule}));
}

// chown and stat work on the bare number, so no group with this id has to exist.
constexpr gid_t kNslcdGid = 4321;

struct RevertCase {
    const char* name;
    bool administratorFiles;  // ldap.conf and nslcd.conf stood there before
    std::vector<std::string> commands;
};

// The commands are those of one apply followed by one revert. The final start appears only where
// the administrator had an nslcd.conf to serve; without one, the daemon is stopped and left so.
const RevertCase kRevertCases[] = {
    {"the administrator's files come back and nslcd serves them",
     true,
     {kAskNslcd, kAskNssModule, kRestartNslcd, "systemctl stop nslcd", "systemctl start nslcd"}},
    {"what was absent goes and nslcd stays stopped",
     false,
     {kAskNslcd, kAskNssModule, kRestartNslcd, "systemctl stop nslcd"}},
};

class LdapRevert : public ::testing::TestWithParam<RevertCase> {};

// Applies three times before reverting once, so the saved originals have to survive repeated
// applies.
TEST_P(LdapRevert, LeavesEtcAsItWas) {
    TempRoot root;
    installDirectoryClient(root);
    if (GetParam().administratorFiles) {
        writeText(root.at(kLdapConf), "BASE dc=site\n");
        writeText(root.at(kNslcdConf), "uid nslcd\ngid nslcd\nuri ldap://site/\n");
        ASSERT_EQ(::chmod(root.at(kNslcdConf).c_str(), 0640), 0);
        // nslcd reads its file through the group nslcd.
        ASSERT_EQ(::chown(root.at(kNslcdConf).c_str(), 0, kNslcdGid), 0);
    } else {
        // Without the folder, apply has to create it, and revert must then remove the folder as
        // well as the files.
        ASSERT_EQ(::rmdir(root.at("/etc/ldap").c_str()), 0);
    }
    const ParsedPayload payload = payloadFromYaml("{type: ldap, uuid: l1, host: h, username: a, password: b}");
    CommandRecorder commands;
    ASSERT_TRUE(LdapHandler().apply(payload));
    // A second apply must not take the daemon's files for the originals.
    ASSERT_TRUE(LdapHandler().apply(payload));
    // Drops the commands of the first two applies, so the final comparison covers the last apply
    // and the revert.
    commands.clear();
    LdapHandler().apply(payload);
    LdapHandler().revert(payload);
    EXPECT_EQ(readText(root.at(kNsswitch)), kStockNsswitch);
    if (GetParam().administratorFiles) {
        EXPECT_EQ(readText(root.at(kLdapConf)), "BASE dc=site\n");
        EXPECT_EQ(readText(root.at(kNslcdConf)), "uid nslcd\ngid nslcd\nuri ldap://site/\n");
        // Apply writes this file as 0600, so 0640 here proves that the mode was saved and restored
        // along with the text; the group is checked the same way below.
        EXPECT_EQ(fileMode(root.at(kNslcdConf)), 0640u);
        struct stat st {};
        ASSERT_EQ(::stat(root.at(kNslcdConf).c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, kNslcdGid);
    } else {
        EXPECT_FALSE(fileExists(kNslcdConf));
        EXPECT_FALSE(fileExists("/etc/ldap"));
    }
    EXPECT_EQ(commands.commands(), GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(, LdapRevert, ::testing::ValuesIn(kRevertCases),
                         [](const auto& info) { return caseName(info.param.name); });

// entries are YAML flow members placed after the type and uuid. want is filled in the order host,
// ssl, username, password, base.
struct LdapReadCase {
    const char* name;
    const char* entries;
    LdapSettings want;
};

// A base is taken only as a direct member of search-settings: one beside it or one level deeper,
// under scope, leaves the field empty. Absent texts read as empty and an absent ssl as true.
const LdapReadCase kLdapReadCases[] = {
    {"every value",
     "host: h, ssl: false, username: 'cn=u', password: p, search-settings: {base: 'dc=x'}",
     {"h", false, "cn=u", "p", "dc=x"}},
    {"ssl stays on unless switched off", "host: h", {"h", true, "", "", ""}},
    {"a base outside search-settings is not read", "host: h, base: 'dc=x'", {"h", true, "", "", ""}},
    {"a deeper base is not read", "host: h, search-settings: {scope: {base: 'dc=x'}}", {"h", true, "", "", ""}},
    {"values as written", "host: h, password: 'a\"b\\c'", {"h", true, "", "a\"b\\c", ""}},
};

class LdapReading : public ::testing::TestWithParam<LdapReadCase> {};

TEST_P(LdapReading, TakesThePayloadsValues) {
    const LdapReadCase& c = GetParam();
    // The closing brace is added here, so a row's entries must not bring their own. Comparing the
    // fields one by one shows which value differs.
    const LdapSettings s = readLdap(payloadFromYaml(std::string("{type: ldap, uuid: l1, ") + c.entries + "}").tree);
    EXPECT_EQ(s.host, c.want.host);
    EXPECT_EQ(s.ssl, c.want.ssl);
    EXPECT_EQ(s.username, c.want.username);
    EXPECT_EQ(s.password, c.want.password);
    EXPECT_EQ(s.base, c.want.base);
}

INSTANTIATE_TEST_SUITE_P(, LdapReading, ::testing::ValuesIn(kLdapReadCases),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace
