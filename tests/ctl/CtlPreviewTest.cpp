// nimbalprofilectl preview on the shipped examples: the files land under the
// folder given, the commands are recorded and not run, the live system does
// not change, and hostile payload values stay data in the recorded commands.
//
// As an ordinary user this runs anywhere. As root it runs only inside the
// sandbox (its own registration), so a preview that escaped its folder
// would change the sandbox's /etc, never the host's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ftw.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "CtlRunner.h"
#include "TestSupport.h"
#include "payloads/FirewallHandler.h"

using nlohmann::json;
using namespace nimbalos::test;

namespace {

// Compared as one whole string, so the spacing and the order of the arguments count.
const char kNmReload[] =
    "dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager "
    "/org/freedesktop/NetworkManager/Settings org.freedesktop.NetworkManager.Settings.ReloadConnections";

// What the handlers may write into, watched for changes around each preview.
const char* const kWatched[] = {
    "/etc/NetworkManager",
    "/etc/nftables.d",
    "/etc/security",
    "/etc/nimbalprofiled",
    "/etc/apt/apt.conf.d",
    "/etc/profile.d",
    "/etc/systemd",
    "/etc/cloud",
    "/etc/dconf",
    "/etc/ldap",
    "/etc/ssl/private",
    "/etc/wireguard",
    "/usr/local/share/ca-certificates",
    "/var/lib/gnome-initial-setup",
};

// nftw hands its callback no pointer of the caller's, so the map being filled is reached through
// this global. It is set only while liveSnapshot walks, which therefore must not run on two
// threads at once.
std::map<std::string, std::string>* gSnapshot = nullptr;

// Joins the fields into one string to compare: a regular file of mode 0644 with 120 bytes gives
// "33188/120/" and then its time, 33188 being octal 100644. Returning 0 keeps the walk going;
// another value would end it.
int record(const char* path, const struct stat* st, int, struct FTW*) {
    (*gSnapshot)[path] = std::to_string(st->st_mode) + "/" + std::to_string(st->st_size) + "/" +
                         std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec);
    return 0;
}

// Every entry below the watched folders with its mode, size and time, and
// the names directly in /etc (a file like /etc/nslcd.conf lives there).
std::map<std::string, std::string> liveSnapshot() {
    std::map<std::string, std::string> snap;
    gSnapshot = &snap;
    // FTW_PHYS records a symbolic link itself instead of following it out of the folder. A watched
    // folder that does not exist adds no entries, so its creation during a preview shows up as a
    // difference.
    for (const char* dir : kWatched) nftw(dir, record, 16, FTW_PHYS);
    // Only the name counts here, so a new or removed file directly in /etc is noticed but not a
    // change to its content. For a watched folder directly below /etc this replaces the entry of
    // the folder itself; the entries inside it keep their details.
    for (const std::string& name : listDir("/etc")) snap["/etc/" + name] = "present";
    gSnapshot = nullptr;
    return snap;
}

// The variable only has to be set; its value is not looked at.
bool skipOnHostAsRoot() { return ::geteuid() == 0 && std::getenv("NIMBAL_SANDBOX") == nullptr; }

// One example and what its preview must produce. Paths are written as on the live system, and the
// test puts the preview root in front of them.
struct PreviewCase {
    const char* example;
    std::vector<std::string> files;     // sorted
    std::vector<std::string> commands;  // in order
    // Looked up in files[0], as is the mode below, so the file to inspect must be the one that
    // sorts first. The leading and trailing newlines in most needles make them match a whole line.
    const char* fileNeedle;             // a line the first file must hold
    unsigned mode;                      // of the first file
};

// The commands name live paths too, as in "nft -f /etc/nftables.d/nimbalos.nft", because they are
// recorded as they would run on the real system. In the proxy entry, the name under originals is
// the path /etc/dconf/profile/user with each slash written as %2F, followed by %absent.
const PreviewCase kCases[] = {
    {"payloads/wifi.yml",
     {"/etc/NetworkManager/system-connections/nimbalos-wifi-5f62f800-94f1-48f4-ba32-064564df1b92.nmconnection"},
     {kNmReload},
     "\nssid=Example Branch\n",
     0600},
    {"payloads/firewall.yml",
     {"/etc/nftables.d/nimbalos.nft", "/var/lib/nimbalprofiled/firewall-nftables.state"},
     {"which nft", "nft -f /etc/nftables.d/nimbalos.nft", "systemctl is-enabled --quiet nftables",
      "systemctl enable nftables", "systemctl add-wants sysinit.target nimbalprofiled-firewall.service",
      "systemctl add-wants nftables.service nimbalprofiled-firewall.service",
      "systemctl start nimbalprofiled-firewall.service"},
     "\n    ip protocol icmp accept\n",
     0644},
    {"payloads/proxy-http.yml",
     {"/etc/NetworkManager/conf.d/nimbalos-proxy.conf", "/etc/apt/apt.conf.d/99-nimbalos-proxy",
      "/etc/dconf/db/nimbalos.d/00-nimbalos-proxy", "/etc/dconf/profile/user", "/etc/profile.d/nimbalos-proxy.sh",
      "/etc/systemd/system.conf.d/nimbalos-proxy.conf", "/etc/systemd/user.conf.d/nimbalos-proxy.conf",
      "/var/lib/nimbalprofiled/originals/%2Fetc%2Fdconf%2Fprofile%2Fuser%absent"},
     {"nmcli general reload", "systemctl daemon-reload", "systemctl kill --kill-who=main --signal=HUP 'user@*.service'",
      "dconf update"},
     "\nproxy-url=http://proxy.example.com:3128\n",
     0644},
    {"payloads/passcode.yml",
     {"/etc/security/faillock.conf.d/nimbalos.conf", "/etc/security/pwquality.conf.d/nimbalos.conf"},
     {"which pam-auth-update",
      "env DEBIAN_FRONTEND=noninteractive pam-auth-update --enable nimbalprofiled-faillock-preauth "
      "nimbalprofiled-faillock"},
     "\nunlock_time = 900\n",
     0644},
    {"payloads/cert.yml",
     {"/usr/local/share/ca-certificates/nimbalos/64298430-b864-46a0-9d2a-861625bd7914.crt"},
     {"update-ca-certificates --fresh"},
     "-----BEGIN CERTIFICATE-----\n",
     0644},
};

// GoogleTest finds this by argument type and prints the example's name for a failing case, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.example; }

class Preview : public ::testing::TestWithParam<PreviewCase> {
protected:
    // A skip raised in SetUp keeps the test body from running. The plain tests further down have
    // no fixture, so each makes the same check itself.
    void SetUp() override {
        if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox (ctl_preview_sandbox_tests)";
    }
};

json preview(const std::string& file, const std::string& root, CtlResult& raw) {
    return ctlJson({"preview", file, "--root", root}, raw);
}

// The order in which the tool lists its files is not part of what is tested, so both sides are
// sorted. The commands are compared unsorted, since their order matters. Call this only once the
// result is known to be an object.
std::vector<std::string> sortedFiles(const json& r) {
    std::vector<std::string> files = r["files"].get<std::vector<std::string>>();
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST_P(Preview, WritesTheExpectedFilesUnderTheRootAndRecordsTheCommandsOnly) {
    const PreviewCase& c = GetParam();
    // A copy, because the table entry is constant and the list may gain a file that depends on the
    // machine.
    std::vector<std::string> wantFiles = c.files;
    // The login.defs snippet goes into the daemon's configuration folder,
    // which a preview finds only where the daemon is installed.
    if (std::string(c.example) == "payloads/passcode.yml" && fileMode("/etc/nimbalprofiled") != 0)
        wantFiles.push_back("/etc/nimbalprofiled/login.defs.snippet");
    // The snippet was appended last, but /etc/nimbalprofiled sorts before /etc/security, so the
    // list must be put in order again.
    std::sort(wantFiles.begin(), wantFiles.end());

    TempDir dir;
    // The folder does not exist yet, so the tool has to create it.
    const std::string root = dir.path() + "/root";
    // The two snapshots enclose the run alone; everything read from the result waits until the
    // second one is taken.
    const auto before = liveSnapshot();
    CtlResult raw;
    const json r = preview(sourceDir() + "/examples/" + c.example, root, raw);
    const auto after = liveSnapshot();

    ASSERT_TRUE(r.is_object()) << raw.out << raw.err;
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(r["root"], root);
    EXPECT_EQ(sortedFiles(r), wantFiles);
    EXPECT_EQ(r["commands"].get<std::vector<std::string>>(), c.commands);
    for (const std::string& f : wantFiles) {
        EXPECT_NE(fileMode(root + f), 0u) << f << " is listed but not under the root";
        // A path that existed beforehand cannot be judged by its presence and is left to the
        // snapshot comparison. This check also reaches files outside the watched folders, such as
        // /var/lib/nimbalprofiled/firewall-nftables.state, which the snapshots do not hold.
        if (!before.count(f)) {
            EXPECT_EQ(fileMode(f), 0u) << f << " appeared on the live system";
        }
    }
    // Taken from c.files and not from wantFiles: with the login.defs snippet added, the first
    // entry of wantFiles would be another file.
    EXPECT_NE(readText(root + c.files[0]).find(c.fileNeedle), std::string::npos) << readText(root + c.files[0]);
    // The Wi-Fi case is the one that expects 0600, as its connection file holds the passphrase.
    EXPECT_EQ(fileMode(root + c.files[0]), c.mode);
    // Compared inside EXPECT_TRUE, so a failure prints this message and not both maps in full.
    EXPECT_TRUE(before == after) << "the live system changed during the preview";
}

// The names GoogleTest takes for parameterized cases may not hold the slash and the dot of
// "payloads/wifi.yml", so the example's name goes through caseName.
INSTANTIATE_TEST_SUITE_P(Examples, Preview, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param.example); });

// Every shipped profile: rendered entirely under the folder (or, refused by
// the signing rule, not rendered at all), and the live system untouched.
TEST(PreviewEveryExample, StaysUnderItsRoot) {
    if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox";
    const std::string examples = sourceDir() + "/examples";
    // Counts the examples that got as far as files, so that the loop cannot pass by finding none
    // or by having them all refused.
    size_t rendered = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(examples)) {
        if (!e.is_regular_file() || e.path().extension() != ".yml") continue;
        const std::string name = std::filesystem::relative(e.path(), examples).string();
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string root = dir.path() + "/root";
        // Taken anew for each example, so a change is reported under the name of the profile that
        // caused it.
        const auto before = liveSnapshot();
        CtlResult raw;
        const json r = preview(e.path().string(), root, raw);
        ASSERT_TRUE(r.is_object()) << raw.out << raw.err;
        EXPECT_TRUE(before == liveSnapshot()) << "the live system changed during the preview";
        // Status 1 is accepted for one reason only, the signing rule. A profile refused for
        // something else has no signingRequiredBy and fails here.
        if (raw.status == 1) {
            EXPECT_TRUE(r.contains("signingRequiredBy")) << raw.out;
            // The root was not there before the run, so its absence shows that rendering never
            // began.
            EXPECT_EQ(fileMode(root), 0u) << "a refused profile must not be rendered";
            continue;
        }
        ASSERT_EQ(raw.status, 0) << raw.err;
        for (const std::string& f : r["files"].get<std::vector<std::string>>())
            EXPECT_NE(fileMode(root + f), 0u) << f << " is listed but not under the root";
        ++rendered;
    }
    EXPECT_GE(rendered, 20u);
}

TEST(PreviewContent, IsWhatTheHandlerRendersForTheLiveSystem) {
    if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox";
    TempDir dir;
    CtlResult raw;
    // The root is the temporary folder itself this time, so a folder that already exists must be
    // accepted as well.
    preview(sourceDir() + "/examples/payloads/firewall.yml", dir.path(), raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    // Compares the complete file with the output of the handler's own render function, so a
    // preview that added or altered even one byte would fail.
    EXPECT_EQ(readText(dir.path() + "/etc/nftables.d/nimbalos.nft"),
              nimbalos::profile::renderFirewallRuleset(true, false));
}

TEST(PreviewContent, ListsOnlyWhatThisRunWroteInAFolderUsedBefore) {
    if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox";
    TempDir dir;
    CtlResult raw;
    // The first run fills the folder with the firewall's files, which the second run must not
    // claim as its own.
    preview(sourceDir() + "/examples/payloads/firewall.yml", dir.path(), raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    // A file that no preview wrote, placed where a plain listing of the folder would pick it up.
    writeText(dir.path() + "/etc/stray.conf", "left from another run\n");
    const json r = preview(sourceDir() + "/examples/payloads/wifi.yml", dir.path(), raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    // A position of 0 means that the path starts with this folder. The firewall files of the first
    // run and the stray file all lie elsewhere, so listing one of them fails.
    for (const json& f : r["files"]) EXPECT_EQ(f.get<std::string>().find("/etc/NetworkManager/"), 0u) << f;
    // With an empty list the loop above would check nothing and still pass.
    EXPECT_FALSE(r["files"].empty());
}

TEST(PreviewRefusal, ShowsTheVerdictAndWritesNothingForARefusedProfile) {
    if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox";
    TempDir dir;
    const std::string root = dir.path() + "/root";
    CtlResult raw;
    // The profile is well formed; it is the mdm payload that calls for a signature, and the
    // example carries none that would satisfy it.
    const json r = preview(sourceDir() + "/examples/payloads/mdm.yml", root, raw);
    EXPECT_EQ(raw.status, 1);
    EXPECT_EQ(r["signingRequiredBy"], "mdm");
    EXPECT_EQ(fileMode(root), 0u) << "a refused profile must not be rendered";
}

TEST(PreviewRefusal, RendersNothingOfABrokenDocument) {
    if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox";
    TempDir dir;
    const std::string root = dir.path() + "/root";
    const std::string firewall = readText(sourceDir() + "/examples/payloads/firewall.yml");
    // The first text lacks the uuid. The second is the working firewall example without its last
    // 20 bytes, so a file that was cut short must not be rendered as far as it goes.
    for (const std::string& text : {std::string("id: a\npayloads: []\n"), firewall.substr(0, firewall.size() - 20),
                                    std::string("\x30\x82\x01\x00\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02junk")}) {
        // Each round overwrites the same file and uses the same root, which has to be still absent
        // after every one of them.
        writeText(dir.path() + "/broken.yml", text);
        // Run without --json, because the verdict is checked here as the line an administrator
        // reads.
        const CtlResult r = runCtl({"preview", dir.path() + "/broken.yml", "--root", root});
        EXPECT_EQ(r.status, 1) << text << "\n" << r.out;
        EXPECT_NE(r.out.find("verdict:      the daemon would refuse this profile\n"), std::string::npos) << r.out;
        EXPECT_EQ(fileMode(root), 0u) << "a refused profile must not be rendered";
    }
}

TEST(PreviewText, ShowsEachFileAgainstTheLiveOneAndTheCommands) {
    if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox";
    // The comparison header expected below names the live file as its old side, so the test needs
    // one to exist.
    if (fileMode("/etc/ldap/ldap.conf") == 0) GTEST_SKIP() << "no live /etc/ldap/ldap.conf to compare with";
    TempDir dir;
    const CtlResult r = runCtl({"preview", sourceDir() + "/examples/payloads/ldap.yml", "--root", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The three lines are matched as one piece: the file's heading must be followed directly by
    // the two header lines of its diff.
    EXPECT_NE(r.out.find("=== /etc/ldap/ldap.conf\n--- live:/etc/ldap/ldap.conf\n+++ new\n"), std::string::npos)
        << r.out;
    // Only the heading is checked for this file, since whether the machine has a live copy is not
    // known.
    EXPECT_NE(r.out.find("=== /etc/nslcd.conf\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nwould run: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" file(s) written under " + dir.path() + ", "), std::string::npos) << r.out;
}

TEST(PreviewRefusal, NeverTakesTheLiveRootForItsFolder) {
    if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox";
    // Four spellings that all resolve to the live root, so comparing the argument with "/" alone
    // would not be enough to catch them.
    for (const char* root : {"/", "//", "/etc/..", "/./"}) {
        const auto before = liveSnapshot();
        const CtlResult r = runCtl({"preview", sourceDir() + "/examples/payloads/firewall.yml", "--root", root});
        // Status 2, as for bad usage: the folder is at fault and not the profile, which is
        // accepted elsewhere.
        EXPECT_EQ(r.status, 2) << root << "\n" << r.out;
        EXPECT_TRUE(before == liveSnapshot()) << root;
    }
}

namespace {

// A folder of stand-ins for the programs a recorded command may start: each
// writes its arguments, NUL-separated, to a file named after it, and the
// program `pwned` leaves a marker, so an injected command shows.
class FakeTools {
public:
    FakeTools() {
        // The redirection creates the .args file even when the tool gets no arguments, so its
        // existence proves that the tool ran. A second call overwrites the first, so the file
        // holds the arguments of the latest call. The scripts need the execute bit to be found
        // through PATH.
        for (const char* tool : {"nmcli", "pk12util", "pwned"}) {
            const std::string path = mDir.path() + "/" + tool;
            writeText(path, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + mDir.path() + "/" + tool + ".args'\n");
            ::chmod(path.c_str(), 0755);
        }
    }
    // Runs a recorded command line through the shell with the stand-ins first.
    int run(const std::string& cmd) const {
        const std::string path = mDir.path() + ":/usr/bin:/bin";
        // The outer shell sees the command as one quoted word and passes it on untouched; the
        // inner sh then parses it just as it was recorded. Without the quoting, the outer shell
        // would already interpret the hostile characters.
        return shell("PATH='" + path + "' sh -c " + shellWord(cmd));
    }
    // Every argument ends in a NUL, so the bytes "a", NUL, NUL give the two arguments "a" and an
    // empty one. Splitting at spaces or newlines instead would break up arguments that contain
    // them.
    std::vector<std::string> args(const std::string& tool) const {
        const std::string text = readText(mDir.path() + "/" + tool + ".args");
        std::vector<std::string> out;
        for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }
    bool ran(const std::string& tool) const { return fileMode(mDir.path() + "/" + tool + ".args") != 0; }

    // Within single quotes only the quote itself is special to the shell. It is written by closing
    // the word, adding an escaped quote and opening it again, so a'b becomes 'a'\''b'.
    static std::string shellWord(const std::string& text) {
        std::string out = "'";
        for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return out + "'";
    }

private:
    TempDir mDir;
};

// Tries several ways out of a quoted word: a single quote with semicolons, a command substitution
// in both notations, a double quote, a pipe, an ampersand and a redirection. A way that works
// would start `pwned`. There is no slash in it, so it can also be part of a file name.
const char kHostile[] = "a';pwned;'b$(pwned)c`pwned`d\"e|pwned&f>g";

// `text` as a single-quoted YAML scalar.
std::string yamlWord(const std::string& text) {
    // A single-quoted scalar has one special character, the quote, which is doubled: a'b becomes
    // 'a''b'. Everything else reaches the parser as it stands.
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
}

}  // namespace

TEST(PreviewHostileValues, StayDataInTheRecordedCommands) {
    if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox";
    TempDir dir;
    // An identity sealed with the hostile text as its password.
    writeText(dir.path() + "/p12.pw", std::string(kHostile) + "\n");
    // The password is read from the first line of p12.pw, so the hostile text never has to be
    // quoted for this shell. The key itself is left unencrypted, which keeps openssl from asking
    // for a passphrase, and -w0 keeps the base64 on a single line so it fits the YAML below.
    ASSERT_EQ(shell("cd " + dir.path() +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-keyout id.key -out id.pem -subj /CN=hostile 2>/dev/null && openssl pkcs12 -export -inkey id.key "
                    "-in id.pem -passout file:p12.pw -out id.p12 && base64 -w0 id.p12 >id.b64"),
              0);
    const std::string p12Data = readText(dir.path() + "/id.b64");
    // The uuid is hostile as well, because it becomes part of a path that a recorded command
    // names.
    const std::string uuid = std::string("id-") + kHostile;
    const std::string yaml = std::string("id: hostile\nuuid: hostile\npayloads:\n") +
                             "  - type: vpn\n    uuid: v1\n    l2tp:\n      server: " + yamlWord(kHostile) +
                             "\n      username: " + yamlWord(kHostile) +
                             "\n      shared-secret: " + yamlWord(kHostile) +
                             "\n  - type: pkcs12\n    uuid: " + yamlWord(uuid) +
                             "\n    password: " + yamlWord(kHostile) + "\n    data: " + p12Data + "\n";
    writeText(dir.path() + "/hostile.yml", yaml);
    CtlResult raw;
    const json r = preview(dir.path() + "/hostile.yml", dir.path() + "/root", raw);
    ASSERT_TRUE(r.is_object()) << raw.out << raw.err;
    // The reload, then the NSS tools' test, the new database and the import.
    ASSERT_EQ(r["commands"].size(), 4u) << r.dump();

    FakeTools tools;
    // The exit statuses are not looked at: the commands name live paths that this run never
    // created, so some may fail. What counts is which programs were started and with what
    // arguments.
    for (const json& cmd : r["commands"]) tools.run(cmd.get<std::string>());
    EXPECT_FALSE(tools.ran("pwned")) << "a payload value ran a command of its own";
    // The VPN reaches NetworkManager as a keyfile, so its command carries no value at all.
    EXPECT_EQ(r["commands"][0], "nmcli connection reload");
    const std::string keyfile =
        readText(dir.path() + "/root/etc/NetworkManager/system-connections/nimbalos-vpn-v1.nmconnection");
    // Each value must stand on its own line exactly as given, so quoting meant for a shell must
    // not leak into the file.
    for (const std::string line : {"gateway=", "user=", "ipsec-psk="})
        EXPECT_NE(keyfile.find("\n" + line + kHostile + "\n"), std::string::npos) << line << "\n" << keyfile;
    const std::vector<std::string> pk12 = tools.args("pk12util");
    ASSERT_EQ(pk12.size(), 6u) << r["commands"][3];
    // The quotes, spaces and operators in the uuid arrive as one argument, which shows that the
    // path was quoted properly. It is the live path, without the preview root.
    EXPECT_EQ(pk12[1], "/etc/ssl/private/nimbalos/" + uuid + ".nss.p12");
    // The password never reaches a command line.
    for (const json& cmd : r["commands"]) EXPECT_EQ(cmd.get<std::string>().find(kHostile), std::string::npos) << cmd;
    // The messages may mention the key's name, but not followed by its value.
    for (const json& line : r["messages"])
        EXPECT_EQ(line.get<std::string>().find("ipsec-psk=" + std::string(kHostile)), std::string::npos)
            << "the pre-shared key is logged in the clear: " << line;
}

namespace {

// Two forms of the same secret are kept because a file format may encode it; a mask that knows
// only the form in the document would let the other through.
struct SecretCase {
    const char* name;
    // Told apart by a newline: a text that has one is a profile, one without is a path below the
    // examples.
    const char* document;  // an example's name, or a profile's text
    const char* secret;    // as the document gives it
    const char* written;   // as a rendered file holds it
};

// In a URL the at sign, the space and the semicolon have to be percent-encoded, so "p@ss word;" is
// rendered as "p%40ss%20word%3B".
const char kProxyWithCredentials[] =
    "id: a\nuuid: b\npayloads:\n  - type: proxy-http\n    uuid: p\n"
    "    proxy: {type: manual, host: proxy.example.com, port: 3128, username: u, password: \"p@ss word;\"}\n";
// The backslash is escaped twice here, once for C++ and once for YAML, so the password is a space,
// "lead", one backslash and "back". The keyfile writes the leading space as \s and doubles the
// backslash, giving \slead\\back.
const char kWifiWithEscapes[] =
    "id: a\nuuid: b\npayloads:\n  - type: wifi\n    uuid: 3d4a2cfe-2c6f-4a55-a7a4-2a0d2d9c0b11\n    ssid: Office\n"
    "    security: {type: wpa2, password: \" lead\\\\back\"}\n";

// In the first four cases the rendered file holds the secret unchanged; the last two are there for
// the encoded forms.
const SecretCase kSecretCases[] = {
    {"wifi psk", "payloads/wifi.yml", "branch-office-2024", "branch-office-2024"},
    {"ethernet eap password", "payloads/ethernet.yml", "Wired-Staff-2024", "Wired-Staff-2024"},
    {"l2tp pre-shared key", "payloads/vpn-l2tp.yml", "Warehouse-PSK-2024", "Warehouse-PSK-2024"},
    {"ldap bind password", "payloads/ldap.yml", "Directory-Bind-2024", "Directory-Bind-2024"},
    {"proxy password in the URL", kProxyWithCredentials, "p@ss word;", "p%40ss%20word%3B"},
    {"keyfile-escaped psk", kWifiWithEscapes, " lead\\back", "\\slead\\\\back"},
};

// Every file the preview wrote, as it lies under the root.
std::string renderedFiles(const json& r, const std::string& root) {
    std::string all;
    for (const json& f : r["files"]) all += readText(root + f.get<std::string>());
    return all;
}

}  // namespace

TEST(PreviewSecrets, AreMaskedInWhatIsShownUnlessAskedForAndRealInTheFiles) {
    if (skipOnHostAsRoot()) GTEST_SKIP() << "as root this runs inside the sandbox";
    for (const SecretCase& c : kSecretCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string file = sourceDir() + "/examples/" + c.document;
        // The profile is written beside the root and not inside it, so it cannot be mistaken for a
        // rendered file.
        if (std::string(c.document).find('\n') != std::string::npos) {
            file = dir.path() + "/profile.yml";
            writeText(file, c.document);
        }
        const std::string root = dir.path() + "/root";
        CtlResult asJson;
        const json r = ctlJson({"preview", file, "--root", root}, asJson);
        ASSERT_EQ(asJson.status, 0) << asJson.out << asJson.err;
        // Checked straight after the first run, before the next two render into the same root. It
        // proves that masking touches only what is shown, as a masked file would be useless for
        // comparison.
        EXPECT_NE(renderedFiles(r, root).find(c.written), std::string::npos) << "the files are the real render";
        const CtlResult text = runCtl({"preview", file, "--root", root});
        const CtlResult shown = runCtl({"preview", file, "--root", root, "--show-secrets"});
        ASSERT_EQ(text.status, 0) << text.err;
        ASSERT_EQ(shown.status, 0) << shown.err;
        // Both ways of reporting must hide both forms of the secret.
        for (const std::string& out : {asJson.out, text.out}) {
            EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
            EXPECT_EQ(out.find(c.written), std::string::npos) << out;
        }
        // Leaving the secret out altogether would pass the checks above; the mask must be there to
        // show that a value was hidden.
        EXPECT_NE(text.out.find("********"), std::string::npos) << text.out;
        EXPECT_NE(shown.out.find(c.written), std::string::npos) << shown.out;
        // With --show-secrets no masked value may remain, not even one beside the secret that is
        // shown.
        EXPECT_EQ(shown.out.find("********"), std::string::npos) << shown.out;
    }
}
