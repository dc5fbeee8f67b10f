/*
 * Applies proxy and DNS payloads to the live system and then asks the programs that consume the
 * result, such as gsettings, apt-config, bash, NetworkManager and systemd, what they now see. The
 * proxy fixture really runs dconf commands and answers the others with success, while the DNS
 * fixture records commands so that a test can compare the restarts. A test applies a payload,
 * reads the outcome through a consumer's own tool and leaves the undoing to TearDown, which
 * reverts by the same uuid. The tests share real paths under /etc, so anything one leaves behind
 * could show up in the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConsumerSupport.h"
#include "payloads/PayloadHandlers.h"
#include "payloads/ProxyDnsHandlers.h"
#include "TestSupport.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kNmFile[] = "/etc/NetworkManager/conf.d/nimbalos-proxy.conf";
// Two layers of escaping: C++ first, then YAML's double quotes. The handler receives the password
// p"; APT::Evil "1, a real newline, then $(touch /run/ran)`id`. It tries to end an apt string, to
// start a new line and to run shell commands.
const char kHostileProxy[] =
    "{type: proxy-http, uuid: px, proxy: {type: manual, host: proxy.example, port: 3128, "
    "username: \"al'ice\", password: \"p\\\"; APT::Evil \\\"1\\n$(touch /run/ran)`id`\"}}";
// The password as it must reach the proxy, percent-encoded once.
const char kHostileUrl[] =
    "http://al%27ice:p%22%3B%20APT%3A%3AEvil%20%221%0A%24%28touch%20%2Frun%2Fran%29%60id%60"
    "@proxy.example:3128";

// dconf compiles for real; the sandbox has no service manager to reload.
class ProxyConsumer : public ::testing::Test {
protected:
    // With DCONF_PROFILE unset, dconf falls back to its default profile in
    // /etc/dconf/profile/user, and naming the backend keeps gsettings from choosing another one.
    void SetUp() override {
        ::unsetenv("DCONF_PROFILE");
        ::setenv("XDG_CONFIG_HOME", mHome.path().c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "dconf", 1);
        // The prefix test decides: "dconf update" runs and returns its real status, while
        // "systemctl ..." reports 0 without running.
        setCommandRunner(statusRunner([](const std::string& cmd) {
            return cmd.rfind("dconf ", 0) == 0 ? std::system(cmd.c_str()) : 0;
        }));
    }
    void TearDown() override {
        // Reverting comes first, while the filtering runner is still set, so that the commands of
        // the revert are filtered like those of the apply.
        mHandler.revert(payloadFromYaml("{type: proxy-http, uuid: px}"));
        setCommandRunner({});
    }

    // Returns the value in GVariant text form with its newline, which is why the expected strings
    // carry their own quotes and end in \n. The exit status is dropped; a failed call shows up as
    // a text that does not match.
    static std::string gsettings(const std::string& schema, const std::string& key) {
        std::string out;
        capture("gsettings get " + shellQuote(schema) + " " + shellQuote(key), out);
        return out;
    }

    // A fresh config home for each test, so that no dconf value set by a user hides the
    // system-wide one being read.
    TempDir mHome;
    ProxyHandler mHandler;
};

TEST_F(ProxyConsumer, GnomeSessionsUseTheManualProxyWithoutItsCredentials) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(kHostileProxy)));
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'\n");
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']\n");
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        EXPECT_EQ(gsettings(schema, "host"), "'proxy.example'\n") << schema;
        EXPECT_EQ(gsettings(schema, "port"), "3128\n") << schema;
    }
    EXPECT_EQ(gsettings("org.gnome.system.proxy.http", "authentication-password"), "''\n");
    std::string out;
    // The dot stands for the apostrophe, which would otherwise end the shell's quoting. The search
    // is recursive, so it covers the compiled database as well as its source files, and -l prints
    // a name for each hit.
    capture("grep -rl 'al.ice' /etc/dconf", out);
    EXPECT_EQ(out, "");
}

// The PAC URL is data: one that holds the word manual is no manual proxy.
class PacProxyConsumer : public ProxyConsumer, public ::testing::WithParamInterface<const char*> {};

TEST_P(PacProxyConsumer, APacProxyReachesGnomeAndLeavesAptAndShellsWithout) {
    const std::string url = GetParam();
    // The manual proxy goes in first under the same uuid, so anything the switch to auto fails to
    // take away would show in apt or in the shells below.
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(kHostileProxy)));
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: proxy-http, uuid: px, proxy: {type: auto, pac-url: '" + url +
                                               "'}}")));
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'auto'\n");
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "autoconfig-url"), "'" + url + "'\n");
    std::string out;
    // The status of a pipeline is that of grep, which is non-zero when nothing matches, so the
    // checks rest on the output being empty.
    capture("apt-config dump | grep -i proxy", out);
    EXPECT_EQ(out, "");
    capture("bash -l -c 'env' | grep -i _proxy", out);
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(, PacProxyConsumer,
                         ::testing::Values("http://wpad.example/p.pac", "http://manual.example.com/proxy.pac"));

TEST_F(ProxyConsumer, RevertGivesGnomeItsDefaults) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(kHostileProxy)));
    // Only type and uuid are given, so the revert must work without the proxy settings that were
    // applied.
    mHandler.revert(payloadFromYaml("{type: proxy-http, uuid: px}"));
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'\n");
    EXPECT_FALSE(fileExists("/etc/dconf/profile/user"));
    // The directories themselves must be gone, not just the drop-ins inside them.
    EXPECT_FALSE(fileExists("/etc/systemd/system.conf.d"));
    EXPECT_FALSE(fileExists("/etc/systemd/user.conf.d"));
}

// systemd's own reader shows the drop-ins where the managers look for them.
TEST_F(ProxyConsumer, TheManagersDropInsAreWhereSystemdLooks) {
    ASSERT_TRUE(
        mHandler.apply(payloadFromYaml("{type: proxy-http, uuid: px, proxy: {type: manual, host: p, port: 80}}")));
    for (const char* conf : {"systemd/system.conf", "systemd/user.conf"}) {
        std::string out;
        capture(std::string("systemd-analyze cat-config ") + conf, out);
        // The match runs from the section header to the closing quote after 80, so neither a slash
        // nor further text may follow the port in that assignment.
        EXPECT_NE(out.find("[Manager]\nDefaultEnvironment=\"http_proxy=http://p:80\""), std::string::npos) << out;
    }
}

TEST_F(ProxyConsumer, AptReadsTheProxyAndForgetsItOnRevert) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(kHostileProxy)));
    std::string out;
    // apt-config fails on a file it cannot parse, so a password that broke out of its string could
    // already show here.
    ASSERT_EQ(capture("apt-config dump", out), 0) << out;
    EXPECT_NE(out.find(std::string("Acquire::http::Proxy \"") + kHostileUrl + "\";"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Acquire::https::Proxy \"") + kHostileUrl + "\";"), std::string::npos) << out;
    // Inside the URL the colons are %3A, so the plain text APT::Evil could only appear as a
    // setting of its own.
    EXPECT_EQ(out.find("APT::Evil"), std::string::npos) << out;

    mHandler.revert(payloadFromYaml("{type: proxy-http, uuid: px}"));
    capture("apt-config dump", out);
    EXPECT_EQ(out.find("Acquire::http::Proxy \"http://al"), std::string::npos) << out;
}

// Users keep a working apt (a warning only) without seeing the credentials.
TEST_F(ProxyConsumer, CredentialsStayWithRootWhileUsersStillRunApt) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(kHostileProxy)));
    std::string out;
    EXPECT_EQ(capture("setpriv --reuid=nobody --regid=nogroup --clear-groups apt-config dump", out), 0) << out;
    EXPECT_EQ(out.find("Acquire::http::Proxy"), std::string::npos) << out;
    EXPECT_NE(out.find("Unable to read /etc/apt/apt.conf.d/99-nimbalos-proxy"), std::string::npos) << out;
    // NetworkManager reads its configuration as root, so owner-only access is enough for it.
    EXPECT_EQ(fileMode(kNmFile), 0600u);
}

TEST_F(ProxyConsumer, LoginShellsOfEveryUserGetTheUrlAndRunNothing) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(kHostileProxy)));
    std::string out;
    // An empty prefix runs the shell as the test's own user, the other one as nobody.
    for (const char* as : {"", "setpriv --reuid=nobody --regid=nogroup --clear-groups "}) {
        // The single quotes keep the outer shell from expanding the variables; the login shell
        // does it after reading its profile.
        ASSERT_EQ(capture(std::string(as) + "bash -l -c 'printf \"%s|%s|%s|%s|%s\" \"$http_proxy\" \"$https_proxy\" "
                                            "\"$HTTP_PROXY\" \"$HTTPS_PROXY\" \"$no_proxy\"'",
                          out),
                  0)
            << out;
        const std::string url = kHostileUrl;
        EXPECT_NE(out.find(url + "|" + url + "|" + url + "|" + url + "|localhost,127.0.0.1,::1"), std::string::npos)
            << out;
    }
    // The file would exist if a shell had run the $(touch /run/ran) from the password.
    EXPECT_FALSE(fileExists("/run/ran"));
}

// NetworkManager loads the drop-in, but it has no global proxy setting: it
// names the two keys unknown and ignores them, and the empty global DNS
// section sets no global DNS.
TEST_F(ProxyConsumer, NetworkManagerLoadsTheDropInAndNamesOnlyTheProxyKeysUnknown) {
    ASSERT_TRUE(
        mHandler.apply(payloadFromYaml("{type: proxy-http, uuid: px, proxy: {type: manual, host: p, port: 80}}")));
    std::string out;
    ASSERT_EQ(capture("NetworkManager --print-config", out), 0) << out;
    EXPECT_NE(out.find("nimbalos-proxy.conf"), std::string::npos) << out;
    size_t warnings = 0;
    // Resuming one character after each hit counts every WARNING in the output. Exactly two are
    // allowed, so a complaint about anything else in the configuration fails the test as well.
    for (size_t at = out.find("WARNING"); at != std::string::npos; at = out.find("WARNING", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 2u) << out;
    EXPECT_NE(out.find("unknown key 'proxy' in section [main] of file '" + std::string(kNmFile) + "'"),
              std::string::npos);
    EXPECT_NE(out.find("unknown key 'proxy-url' in section [main] of file '" + std::string(kNmFile) + "'"),
              std::string::npos);
    EXPECT_EQ(out.find("global-dns"), std::string::npos) << out;
}

// Root of an unpacked systemd-resolved tree; both the daemon and its bus policy are taken from
// below it.
const char kResolvedDir[] = "/var/cache/nimbalprofiled-tests/systemd-resolved";

// The resolver's unit, as its package installs it, tells the handler that
// something reads the drop-in.
const char kResolvedUnit[] = "/etc/systemd/system/systemd-resolved.service";

class DnsConsumer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(makeDirs("/etc/systemd/system", 0755));
        writeText(kResolvedUnit,
                  std::string("[Service]\nExecStart=") + kResolvedDir + "/lib/systemd/systemd-resolved\n");
    }
    void TearDown() override {
        // The unit is still in place here, so the handler finds the same system on revert as it
        // did on apply.
        mHandler.revert(payloadFromYaml("{type: dns-proxy, uuid: d}"));
        removeFile(kResolvedUnit);
    }

    // Declared before the handler, so it is constructed first and destroyed last.
    CommandRecorder mCommands;
    DnsProxyHandler mHandler;
};

// The unpacked systemd-resolved on the sandbox's bus, as its unit would run it.
std::string resolvedView() {
    const std::string root = kResolvedDir;
    shell("id systemd-resolve >/dev/null 2>&1 || useradd --system --no-create-home systemd-resolve");
    shell("cp " + root +
          "/usr/share/dbus-1/system.d/org.freedesktop.resolve1.conf /etc/dbus-1/system.d/ && "
          "dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.ReloadConfig >/dev/null");
    // The loopback interface of a new network namespace starts down, and the stub listener needs
    // an address on it.
    shell("ip link set lo up; install -d -o systemd-resolve -g systemd-resolve /run/systemd/resolve");
    OutputWatch daemon({"env", "SYSTEMD_LOG_TARGET=console", root + "/lib/systemd/systemd-resolved"});
    return busProperties("org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                         "DNSEx DNSSEC DNSOverTLS DNSStubListener");
}

TEST_F(DnsConsumer, ResolvedUsesTheServerAndTheFixedSettings) {
    ASSERT_TRUE(
        mHandler.apply(payloadFromYaml("{type: dns-proxy, uuid: d, config: {ServerURL: '9.9.9.9#dns.quad9.net'}}")));
    std::string out;
    // The text is checked before the possible skip, so this half of the test runs even where the
    // daemon is not unpacked.
    capture("systemd-analyze cat-config systemd/resolved.conf", out);
    EXPECT_NE(out.find("# /etc/systemd/resolved.conf.d/nimbalos-dns.conf\n[Resolve]\nDNS=9.9.9.9#dns.quad9.net\n"
                       "DNSStubListener=yes\nDNSSEC=allow-downgrade\nDNSOverTLS=opportunistic\n"),
              std::string::npos)
        << out;
    if (shell(std::string("test -x ") + kResolvedDir + "/lib/systemd/systemd-resolved") != 0)
        GTEST_SKIP() << "systemd-resolved is not unpacked (tools/install-deps.sh); checked the text only";
    const std::string view = resolvedView();
    // One DNSEx entry: interface 0 for the global setting, family 2 for IPv4, the 4 address bytes
    // 9 9 9 9, port 0 for the default, and the name that followed the # in ServerURL. The three
    // strings after it come in the order in which the properties were requested.
    EXPECT_NE(view.find("a(iiayqs) 1 0 2 4 9 9 9 9 0 \"dns.quad9.net\"\ns \"allow-downgrade\"\ns \"opportunistic\"\n"
                        "s \"yes\"\n"),
              std::string::npos)
        << view;
}

TEST_F(DnsConsumer, RevertTakesTheDropInAway) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: dns-proxy, uuid: d, config: {ServerURL: 9.9.9.9}}")));
    mHandler.revert(payloadFromYaml("{type: dns-proxy, uuid: d}"));
    std::string out;
    capture("systemd-analyze cat-config systemd/resolved.conf", out);
    EXPECT_EQ(out.find("nimbalos-dns.conf"), std::string::npos) << out;
    // One restart for the apply and one for the revert; the revert in TearDown comes after this
    // comparison.
    EXPECT_EQ(mCommands.commands(),
              (std::vector<std::string>{"systemctl restart systemd-resolved", "systemctl restart systemd-resolved"}));
}

}  // namespace
