#include <gtest/gtest.h>

#include <string>

#include "ConsumerSupport.h"
#include "PayloadHandlers.h"
#include "ProxyDnsHandlers.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kNmFile[] = "/etc/NetworkManager/conf.d/nimbalos-proxy.conf";
const char kHostileProxy[] =
    "{type: proxy-http, uuid: px, proxy: {type: manual, host: proxy.example, port: 3128, "
    "username: \"al'ice\", password: \"p\\\"; APT::Evil \\\"1\\n$(touch /run/ran)`id`\"}}";
// The password as it must reach the proxy, percent-encoded once.
const char kHostileUrl[] = "http://al%27ice:p%22%3B%20APT%3A%3AEvil%20%221%0A%24%28touch%20%2Frun%2Fran%29%60id%60"
                           "@proxy.example:3128";

class ProxyConsumer : public ::testing::Test {
protected:
    void TearDown() override { mHandler.revert(payloadFromYaml("{type: proxy-http, uuid: px}")); }

    CommandRecorder mCommands;
    ProxyHandler mHandler;
};

TEST_F(ProxyConsumer, AptReadsTheProxyAndForgetsItOnRevert) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(kHostileProxy)));
    std::string out;
    ASSERT_EQ(capture("apt-config dump", out), 0) << out;
    EXPECT_NE(out.find(std::string("Acquire::http::Proxy \"") + kHostileUrl + "\";"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Acquire::https::Proxy \"") + kHostileUrl + "\";"), std::string::npos) << out;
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
    EXPECT_EQ(fileMode(kNmFile), 0600u);
}

TEST_F(ProxyConsumer, LoginShellsOfEveryUserGetTheUrlAndRunNothing) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(kHostileProxy)));
    std::string out;
    for (const char* as : {"", "setpriv --reuid=nobody --regid=nogroup --clear-groups "}) {
        ASSERT_EQ(capture(std::string(as) + "bash -l -c 'printf \"%s|%s|%s|%s|%s\" \"$http_proxy\" \"$https_proxy\" "
                                            "\"$HTTP_PROXY\" \"$HTTPS_PROXY\" \"$no_proxy\"'",
                          out),
                  0)
            << out;
        const std::string url = kHostileUrl;
        EXPECT_NE(out.find(url + "|" + url + "|" + url + "|" + url + "|localhost,127.0.0.1,::1"), std::string::npos)
            << out;
    }
    EXPECT_FALSE(fileExists("/run/ran"));
}

// NetworkManager loads the drop-in, but it has no global proxy setting: it
// names the two keys unknown and ignores them, and the empty global DNS
// section sets no global DNS.
TEST_F(ProxyConsumer, NetworkManagerLoadsTheDropInAndNamesOnlyTheProxyKeysUnknown) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: proxy-http, uuid: px, proxy: {type: manual, host: p, port: 80}}")));
    std::string out;
    ASSERT_EQ(capture("NetworkManager --print-config", out), 0) << out;
    EXPECT_NE(out.find("nimbalos-proxy.conf"), std::string::npos) << out;
    size_t warnings = 0;
    for (size_t at = out.find("WARNING"); at != std::string::npos; at = out.find("WARNING", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 2u) << out;
    EXPECT_NE(out.find("unknown key 'proxy' in section [main] of file '" + std::string(kNmFile) + "'"),
              std::string::npos);
    EXPECT_NE(out.find("unknown key 'proxy-url' in section [main] of file '" + std::string(kNmFile) + "'"),
              std::string::npos);
    EXPECT_EQ(out.find("global-dns"), std::string::npos) << out;
}

const char kResolvedDir[] = "/var/cache/nimbalprofiled-tests/systemd-resolved";

class DnsConsumer : public ::testing::Test {
protected:
    void TearDown() override { mHandler.revert(payloadFromYaml("{type: dns-proxy, uuid: d}")); }

    CommandRecorder mCommands;
    DnsProxyHandler mHandler;
};

// The unpacked systemd-resolved on the sandbox's bus, as its unit would run it.
std::string resolvedView() {
    const std::string root = kResolvedDir;
    shell("id systemd-resolve >/dev/null 2>&1 || useradd --system --no-create-home systemd-resolve");
    shell("cp " + root + "/usr/share/dbus-1/system.d/org.freedesktop.resolve1.conf /etc/dbus-1/system.d/ && "
          "dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.ReloadConfig >/dev/null");
    shell("ip link set lo up; install -d -o systemd-resolve -g systemd-resolve /run/systemd/resolve");
    OutputWatch daemon({"env", "SYSTEMD_LOG_TARGET=console", root + "/lib/systemd/systemd-resolved"});
    return busProperties("org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                         "DNSEx DNSSEC DNSOverTLS DNSStubListener");
}

TEST_F(DnsConsumer, ResolvedUsesTheServerAndTheFixedSettings) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: dns-proxy, uuid: d, config: {ServerURL: '9.9.9.9#dns.quad9.net'}}")));
    std::string out;
    capture("systemd-analyze cat-config systemd/resolved.conf", out);
    EXPECT_NE(out.find("# /etc/systemd/resolved.conf.d/nimbalos-dns.conf\n[Resolve]\nDNS=9.9.9.9#dns.quad9.net\n"
                       "DNSStubListener=yes\nDNSSEC=allow-downgrade\nDNSOverTLS=opportunistic\n"),
              std::string::npos)
        << out;
    if (shell(std::string("test -x ") + kResolvedDir + "/lib/systemd/systemd-resolved") != 0)
        GTEST_SKIP() << "systemd-resolved is not unpacked (tools/install-deps.sh); checked the text only";
    const std::string view = resolvedView();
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
    EXPECT_EQ(mCommands.commands(), (std::vector<std::string>{"systemctl restart systemd-resolved 2>/dev/null",
                                                              "systemctl restart systemd-resolved 2>/dev/null"}));
}

}  // namespace
