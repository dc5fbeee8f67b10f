#include <gtest/gtest.h>

#include "payloads/PayloadHandlers.h"
#include "payloads/ProxyDnsHandlers.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using nimbalos::test::payloadFromYaml;
using nimbalos::test::readText;

namespace {

const char kNmReload[] = "nmcli general reload";
const char kDaemonReload[] = "systemctl daemon-reload";
const char kHupUsers[] = "systemctl kill --kill-who=main --signal=HUP 'user@*.service'";
const char kDconfUpdate[] = "dconf update";
const char kSystemFile[] = "/etc/systemd/system.conf.d/nimbalos-proxy.conf";
const char kUserFile[] = "/etc/systemd/user.conf.d/nimbalos-proxy.conf";
const char kGnomeFile[] = "/etc/dconf/db/nimbalos.d/00-nimbalos-proxy";
const char kResolvedUnit[] = "/lib/systemd/system/systemd-resolved.service";
const char kRestartResolved[] = "systemctl restart systemd-resolved";
const char kShellFile[] = "/etc/profile.d/nimbalos-proxy.sh";
const char kAptFile[] = "/etc/apt/apt.conf.d/99-nimbalos-proxy";
const char kNmFile[] = "/etc/NetworkManager/conf.d/nimbalos-proxy.conf";
const char kResolvedFile[] = "/etc/systemd/resolved.conf.d/nimbalos-dns.conf";

struct ProxyModeCase {
    const char* name;
    const char* proxy;  // the value of `proxy` in the document
    bool manual;
    const char* pacUrl;
};

// Only the block's own `type` chooses the mode, matched exactly.
const ProxyModeCase kProxyModeCases[] = {
    {"type manual", "{type: manual, host: proxy, port: 80}", true, ""},
    {"automatic with manual in its PAC URL", "{type: auto, pac-url: \"http://manual.example.com/proxy.pac\"}", false,
     "http://manual.example.com/proxy.pac"},
    {"manual in the host name is no type", "{host: manualproxy.example, port: 8080}", false, ""},
    {"type in capitals", "{type: Manual, host: proxy, port: 80}", false, ""},
    {"manual in a nested mapping", "{type: auto, pac-url: u, x: {type: manual}}", false, "u"},
    {"a text where the block belongs", "manual", false, ""},
    {"a repeated type keeps the last", "{type: manual, type: auto, pac-url: u}", false, "u"},
};

class ProxyMode : public ::testing::TestWithParam<ProxyModeCase> {};

TEST_P(ProxyMode, IsManualOnlyForTypeManual) {
    const ProxyModeCase& c = GetParam();
    ProxySettings s;
    ASSERT_TRUE(readProxy(payloadFromYaml(std::string("{type: proxy-http, uuid: px-1, proxy: ") + c.proxy + "}").tree,
                          s));
    EXPECT_EQ(s.manual, c.manual);
    EXPECT_EQ(s.pacUrl, c.pacUrl);
    if (!c.manual) {
        EXPECT_EQ(s.url, "");
    }
}

INSTANTIATE_TEST_SUITE_P(, ProxyMode, ::testing::ValuesIn(kProxyModeCases),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

TEST(DnsServer, IsTheConfigBlocksOwnServerUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"config: {ServerURL: 10.0.0.53}", "10.0.0.53"},
        {"config: {x: {ServerURL: 10.0.0.53}}", ""},
        {"config: {ServerURL: [10.0.0.53]}", ""},
        {"ServerURL: 10.0.0.53", ""},
    };
    for (const auto& [entries, want] : cases)
        EXPECT_EQ(readDnsServer(payloadFromYaml(std::string("{type: dns-proxy, uuid: d, ") + entries + "}").tree), want)
            << entries;
}

struct UrlCase {
    const char* name;
    const char* proxy;  // YAML flow mapping of the proxy block
    bool ok;
    const char* url;
    bool credentials;
};

const UrlCase kUrlCases[] = {
    {"host and port", "{type: manual, host: proxy, port: 80}", true, "http://proxy:80", false},
    {"credentials", "{type: manual, host: proxy, port: 3128, username: alice, password: s3cret}", true,
     "http://alice:s3cret@proxy:3128", true},
    {"user with empty password", "{type: manual, host: proxy, port: 80, username: bob}", true, "http://bob:@proxy:80",
     true},
    {"password without user is dropped", "{type: manual, host: proxy, port: 80, password: x}", true, "http://proxy:80",
     false},
    {"empty host and port", "{type: manual}", true, "http://:", false},
    {"bracketed address", "{type: manual, host: '[fd00::1]', port: 80}", true, "http://[fd00::1]:80", false},
    // Credentials are percent-encoded: every character that could end a
    // quoted setting, a shell word or the URL's user part becomes %XX.
    {"hostile credentials stay data",
     "{type: manual, host: proxy, port: 80, username: \"a@b:c\", password: \"'\\\"; $(reboot) `id`\\n/#\\\\\"}", true,
     "http://a%40b%3Ac:%27%22%3B%20%24%28reboot%29%20%60id%60%0A%2F%23%5C@proxy:80", true},
    {"quote in the host", "{type: manual, host: 'a\"b', port: 80}", false, "", false},
    {"shell text in the host", "{type: manual, host: \"$(reboot)\", port: 80}", false, "", false},
    {"line feed in the port", "{type: manual, host: proxy, port: \"80\\n[main]\"}", false, "", false},
    {"slash in the host", "{type: manual, host: evil/x, port: 80}", false, "", false},
};

class ProxyUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ProxyUrl, BuildsOneSafeWord) {
    const UrlCase& c = GetParam();
    const ParsedPayload p = payloadFromYaml(std::string("{type: proxy-http, uuid: px-1, proxy: ") + c.proxy + "}");
    ASSERT_TRUE(has(p.tree, "proxy"));
    ProxySettings s;
    ASSERT_EQ(readProxy(p.tree, s), c.ok);
    if (!c.ok) return;
    EXPECT_TRUE(s.manual);
    EXPECT_EQ(s.url, c.url);
    EXPECT_EQ(s.credentials, c.credentials);
}

INSTANTIATE_TEST_SUITE_P(, ProxyUrl, ::testing::ValuesIn(kUrlCases),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

TEST(ProxyFiles, RenderTheUrlIntoEachFile) {
    const std::string url = "http://proxy:80";
    EXPECT_EQ(renderProxyProfileScript(url),
              "# NimbalOS managed proxy\n"
              "export http_proxy='http://proxy:80'\n"
              "export https_proxy='http://proxy:80'\n"
              "export HTTP_PROXY='http://proxy:80'\n"
              "export HTTPS_PROXY='http://proxy:80'\n"
              "export no_proxy=localhost,127.0.0.1,::1\n");
    EXPECT_EQ(renderProxyAptConf(url),
              "// NimbalOS managed\n"
              "Acquire::http::Proxy \"http://proxy:80\";\n"
              "Acquire::https::Proxy \"http://proxy:80\";\n");
    ProxySettings manual;
    manual.manual = true;
    manual.url = url;
    EXPECT_EQ(renderProxyNetworkManagerConf(manual),
              "[connectivity]\n\n[global-dns-domain-*]\n\n[main]\nproxy=http\nproxy-url=http://proxy:80\n");
    ProxySettings automatic;
    automatic.pacUrl = "http://wpad.example/proxy.pac";
    EXPECT_EQ(renderProxyNetworkManagerConf(automatic),
              "[main]\nproxy=auto\nproxy-url=http://wpad.example/proxy.pac\n");
}

TEST(ProxyFiles, ManagersGiveServicesAndSessionsTheSameVariables) {
    EXPECT_EQ(renderProxyManagerConf("http://a%40b:p@proxy:80"),
              "# NimbalOS managed proxy\n[Manager]\nDefaultEnvironment=\"http_proxy=http://a%40b:p@proxy:80\" "
              "\"https_proxy=http://a%40b:p@proxy:80\" \"HTTP_PROXY=http://a%40b:p@proxy:80\" "
              "\"HTTPS_PROXY=http://a%40b:p@proxy:80\" \"no_proxy=localhost,127.0.0.1,::1\"\n");
}

struct GnomeCase {
    const char* name;
    const char* proxy;
    const char* keyfile;
};

const GnomeCase kGnomeCases[] = {
    {"manual", "{type: manual, host: proxy.example, port: 3128, username: u, password: secret}",
     "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '127.0.0.0/8', '::1']\n\n"
     "[system/proxy/http]\nhost='proxy.example'\nport=3128\n\n[system/proxy/https]\nhost='proxy.example'\nport=3128\n"},
    {"port that is no number left out", "{type: manual, host: p, port: '80:1'}",
     "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '127.0.0.0/8', '::1']\n\n"
     "[system/proxy/http]\nhost='p'\n\n[system/proxy/https]\nhost='p'\n"},
    {"port out of range left out", "{type: manual, host: p, port: 65536}",
     "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '127.0.0.0/8', '::1']\n\n"
     "[system/proxy/http]\nhost='p'\n\n[system/proxy/https]\nhost='p'\n"},
    {"automatic", "{type: auto, pac-url: \"http://wpad/it's.pac\"}",
     "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad/it\\'s.pac'\n"},
};

class GnomeProxy : public ::testing::TestWithParam<GnomeCase> {};

TEST_P(GnomeProxy, RendersTheSystemProxyKeys) {
    const ParsedPayload p =
        payloadFromYaml(std::string("{type: proxy-http, uuid: px-1, proxy: ") + GetParam().proxy + "}");
    ProxySettings s;
    ASSERT_TRUE(readProxy(p.tree, s));
    EXPECT_EQ(renderProxyDconfKeyfile(s), GetParam().keyfile);
}

INSTANTIATE_TEST_SUITE_P(, GnomeProxy, ::testing::ValuesIn(kGnomeCases),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

// The login-shell file is sourced by every shell: a quote in the URL must
// not end the word. Sourcing it must set the variables and run nothing else.
TEST(ProxyFiles, ProfileScriptSetsTheWholeUrlAndRunsNothingElse) {
    nimbalos::test::TempDir dir;
    const std::string url = "http://it's;$(touch " + dir.path() + "/ran)`touch " + dir.path() + "/ran`:80";
    const std::string script = dir.path() + "/proxy.sh";
    nimbalos::test::writeText(script, renderProxyProfileScript(url));
    const std::string out = dir.path() + "/out";
    ASSERT_EQ(nimbalos::test::shell("sh -c '. " + script +
                                    " && printf %s \"$http_proxy|$https_proxy|$HTTP_PROXY|"
                                    "$HTTPS_PROXY\"' > " +
                                    out),
              0);
    EXPECT_EQ(readText(out), url + "|" + url + "|" + url + "|" + url);
    EXPECT_FALSE(nimbalos::test::shell("test -e " + dir.path() + "/ran") == 0);
}

class ProxyApply : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"/etc/profile.d", "/etc/apt/apt.conf.d", "/etc/NetworkManager/conf.d"})
            ASSERT_TRUE(makeDirs(dir, 0755));
    }

    nimbalos::test::TempRoot mRoot;
    nimbalos::test::CommandRecorder mCommands;
    nimbalos::test::LogCapture mLog;
    ProxyHandler mHandler;
};

struct ModeCase {
    const char* name;
    const char* proxy;
    mode_t secretMode;
};

const ModeCase kModeCases[] = {
    {"no credentials", "{type: manual, host: proxy, port: 80}", 0644},
    {"credentials", "{type: manual, host: proxy, port: 80, username: u, password: p}", 0600},
};

class ProxyModes : public ProxyApply, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ProxyModes, KeepCredentialsToRootButTheFilesUsersReadReadable) {
    const ModeCase& c = GetParam();
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(std::string("{type: proxy-http, uuid: px-1, proxy: ") + c.proxy + "}")));
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at(kShellFile)), 0644u);
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at(kUserFile)), 0644u);
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at(kGnomeFile)), 0644u);
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at(kAptFile)), c.secretMode);
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at(kNmFile)), c.secretMode);
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at(kSystemFile)), c.secretMode);
    EXPECT_EQ(mCommands.commands(), (std::vector<std::string>{kNmReload, kDaemonReload, kHupUsers, kDconfUpdate}));
    EXPECT_TRUE(mLog.contains("[ProxyHandler] applied global proxy", LOG_INFO));
}

INSTANTIATE_TEST_SUITE_P(, ProxyModes, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

TEST_F(ProxyApply, ManualModeWritesTheUrlInEveryFile) {
    const ParsedPayload p =
        payloadFromYaml("{type: proxy-http, uuid: px-1, proxy: {type: manual, host: proxy, port: 80}}");
    ASSERT_TRUE(mHandler.apply(p));
    EXPECT_EQ(readText(mRoot.at(kShellFile)), renderProxyProfileScript("http://proxy:80"));
    EXPECT_EQ(readText(mRoot.at(kAptFile)), renderProxyAptConf("http://proxy:80"));
    EXPECT_NE(readText(mRoot.at(kNmFile)).find("\nproxy=http\nproxy-url=http://proxy:80\n"), std::string::npos);
    EXPECT_EQ(readText(mRoot.at(kSystemFile)), renderProxyManagerConf("http://proxy:80"));
    EXPECT_EQ(readText(mRoot.at(kUserFile)), renderProxyManagerConf("http://proxy:80"));
    ProxySettings s;
    ASSERT_TRUE(readProxy(p.tree, s));
    EXPECT_EQ(readText(mRoot.at(kGnomeFile)), renderProxyDconfKeyfile(s));
}

TEST_F(ProxyApply, WithoutNetworkManagerTheProxyStillTakesEffect) {
    ASSERT_EQ(nimbalos::test::shell("rm -r " + mRoot.at("/etc/NetworkManager")), 0);
    EXPECT_TRUE(mHandler.apply(
        payloadFromYaml("{type: proxy-http, uuid: px-1, proxy: {type: manual, host: proxy, port: 80}}")));
    EXPECT_FALSE(fileExists("/etc/NetworkManager"));
    EXPECT_TRUE(fileExists(kAptFile));
    EXPECT_EQ(mCommands.commands(), (std::vector<std::string>{kDaemonReload, kHupUsers, kDconfUpdate}));
}

TEST_F(ProxyApply, AFailedReloadOrCompileFailsThePayload) {
    nimbalos::test::CommandRecorder failing(256);
    EXPECT_FALSE(mHandler.apply(
        payloadFromYaml("{type: proxy-http, uuid: px-1, proxy: {type: manual, host: proxy, port: 80}}")));
    EXPECT_FALSE(
        mHandler.apply(payloadFromYaml("{type: proxy-http, uuid: px-1, proxy: {type: auto, pac-url: 'http://w/p'}}")));
    EXPECT_TRUE(mLog.contains("[ProxyHandler] the proxy did not reach every program that reads it", LOG_ERR));
}

TEST_F(ProxyApply, AnAutomaticProxyReplacingAManualOneLeavesNoUrlBehind) {
    ASSERT_TRUE(mHandler.apply(
        payloadFromYaml("{type: proxy-http, uuid: px-1, proxy: {type: manual, host: proxy, port: 80}}")));
    ASSERT_TRUE(
        mHandler.apply(payloadFromYaml("{type: proxy-http, uuid: px-2, proxy: {type: auto, pac-url: 'http://w/p'}}")));
    for (const char* path : {kShellFile, kAptFile, kSystemFile, kUserFile}) EXPECT_FALSE(fileExists(path)) << path;
    EXPECT_FALSE(fileExists("/etc/systemd/system.conf.d"));
    EXPECT_EQ(readText(mRoot.at(kGnomeFile)), "[system/proxy]\nmode='auto'\nautoconfig-url='http://w/p'\n");
}

// The PAC URL is data: one that holds the word manual is no manual proxy.
class AutomaticProxyApply : public ProxyApply, public ::testing::WithParamInterface<const char*> {};

TEST_P(AutomaticProxyApply, ReachesNetworkManagerAndGnomeOnly) {
    const std::string url = GetParam();
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: proxy-http, uuid: px-1, proxy: {type: auto, pac-url: '" + url +
                                               "'}}")));
    EXPECT_EQ(readText(mRoot.at(kNmFile)), "[main]\nproxy=auto\nproxy-url=" + url + "\n");
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at(kNmFile)), 0644u);
    EXPECT_EQ(readText(mRoot.at(kGnomeFile)), "[system/proxy]\nmode='auto'\nautoconfig-url='" + url + "'\n");
    for (const char* path : {kShellFile, kAptFile, kSystemFile, kUserFile}) EXPECT_FALSE(fileExists(path)) << path;
    EXPECT_EQ(mCommands.commands(), (std::vector<std::string>{kNmReload, kDaemonReload, kHupUsers, kDconfUpdate}));
}

INSTANTIATE_TEST_SUITE_P(, AutomaticProxyApply,
                         ::testing::Values("http://wpad/p.pac", "http://manual.example.com/proxy.pac"));

TEST_F(ProxyApply, AutomaticModeWithoutPacUrlOnlyLogs) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: proxy-http, uuid: px-1, proxy: {type: auto}}")));
    EXPECT_FALSE(fileExists(kNmFile));
    EXPECT_TRUE(mCommands.commands().empty());
    EXPECT_TRUE(mLog.contains("[ProxyHandler] applied global proxy", LOG_INFO));
}

TEST_F(ProxyApply, WithoutProxyBlockNothingHappens) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: proxy-http, uuid: px-1}")));
    EXPECT_FALSE(fileExists(kNmFile));
    EXPECT_TRUE(mCommands.commands().empty());
    EXPECT_TRUE(mLog.lines().empty()) << mLog.dump();
}

TEST_F(ProxyApply, RefusesAPacUrlThatWouldBreakItsLine) {
    for (const char* pac : {"\"http://a\\n[main]\"", "\"http://a\\\\n\"", "\"http://a\\rb\""}) {
        EXPECT_FALSE(mHandler.apply(
            payloadFromYaml(std::string("{type: proxy-http, uuid: px-1, proxy: {type: auto, pac-url: ") + pac + "}}")))
            << pac;
    }
    EXPECT_FALSE(fileExists(kNmFile));
    EXPECT_TRUE(mCommands.commands().empty());
    EXPECT_TRUE(mLog.contains("[ProxyHandler] refused", LOG_ERR));
}

TEST_F(ProxyApply, RevertRemovesEveryFileAndReloads) {
    for (const char* mode : {"{type: auto, pac-url: 'http://w/p'}", "{type: manual, host: proxy, port: 80}"}) {
        SCOPED_TRACE(mode);
        const ParsedPayload p = payloadFromYaml(std::string("{type: proxy-http, uuid: px-1, proxy: ") + mode + "}");
        ASSERT_TRUE(mHandler.apply(p));
        mCommands.clear();
        mHandler.revert(p);
        for (const char* path : {kNmFile, kAptFile, kShellFile, kSystemFile, kUserFile, kGnomeFile})
            EXPECT_FALSE(fileExists(path)) << path;
        for (const char* dir : {"/etc/systemd/system.conf.d", "/etc/systemd/user.conf.d", "/etc/dconf/db/nimbalos.d"})
            EXPECT_FALSE(fileExists(dir)) << dir;
        EXPECT_EQ(mCommands.commands(), (std::vector<std::string>{kNmReload, kDaemonReload, kHupUsers, kDconfUpdate}));
    }
}

TEST(ResolvedConf, WritesTheServerLineOnlyWhenGiven) {
    EXPECT_EQ(renderResolvedConf("9.9.9.9"),
              "[Resolve]\nDNS=9.9.9.9\nDNSStubListener=yes\nDNSSEC=allow-downgrade\nDNSOverTLS=opportunistic\n");
    EXPECT_EQ(renderResolvedConf(""),
              "[Resolve]\nDNSStubListener=yes\nDNSSEC=allow-downgrade\nDNSOverTLS=opportunistic\n");
}

class DnsApply : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(makeDirs("/lib/systemd/system", 0755));
        nimbalos::test::writeText(mRoot.at(kResolvedUnit), "[Service]\n");
    }

    nimbalos::test::TempRoot mRoot;
    nimbalos::test::CommandRecorder mCommands;
    nimbalos::test::LogCapture mLog;
    DnsProxyHandler mHandler;
};

TEST_F(DnsApply, WritesTheDropInRestartsAndRevertUndoes) {
    const ParsedPayload p =
        payloadFromYaml("{type: dns-proxy, uuid: d-1, config: {ServerURL: '1.1.1.1#one.one.one.one'}}");
    ASSERT_TRUE(mHandler.apply(p));
    EXPECT_EQ(readText(mRoot.at(kResolvedFile)), renderResolvedConf("1.1.1.1#one.one.one.one"));
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at(kResolvedFile)), 0644u);
    EXPECT_EQ(nimbalos::test::fileMode(mRoot.at("/etc/systemd/resolved.conf.d")), 0755u);
    EXPECT_EQ(mCommands.commands(), std::vector<std::string>{kRestartResolved});
    EXPECT_TRUE(mLog.contains("[DnsProxyHandler] applied DNS config", LOG_INFO));
    mHandler.revert(p);
    EXPECT_FALSE(fileExists(kResolvedFile));
    EXPECT_FALSE(fileExists("/etc/systemd/resolved.conf.d"));
    EXPECT_EQ(mCommands.commands(), (std::vector<std::string>{kRestartResolved, kRestartResolved}));
}

TEST_F(DnsApply, WithoutSystemdResolvedFailsNamingThePackage) {
    ASSERT_TRUE(removeFile(kResolvedUnit));
    const ParsedPayload p = payloadFromYaml("{type: dns-proxy, uuid: d-1, config: {ServerURL: 9.9.9.9}}");
    EXPECT_FALSE(mHandler.apply(p));
    EXPECT_TRUE(mLog.contains("install the systemd-resolved package", LOG_ERR)) << mLog.dump();
    EXPECT_FALSE(fileExists("/etc/systemd"));
    mHandler.revert(p);
    EXPECT_TRUE(mCommands.commands().empty());
}

TEST_F(DnsApply, AFailedRestartFailsThePayload) {
    nimbalos::test::CommandRecorder failing(256);
    EXPECT_FALSE(mHandler.apply(payloadFromYaml("{type: dns-proxy, uuid: d-1, config: {ServerURL: 9.9.9.9}}")));
    EXPECT_TRUE(mLog.contains("[DnsProxyHandler] systemd-resolved did not take the DNS config", LOG_ERR));
    EXPECT_FALSE(mLog.contains("applied DNS config"));
}

TEST_F(DnsApply, WithoutServerWritesFourLinesAndStillRestarts) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: dns-proxy, uuid: d-1, config: {Other: x}}")));
    EXPECT_EQ(readText(mRoot.at(kResolvedFile)), renderResolvedConf(""));
    EXPECT_EQ(mCommands.commands(), std::vector<std::string>{kRestartResolved});
}

TEST_F(DnsApply, WithoutConfigNothingHappens) {
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: dns-proxy, uuid: d-1}")));
    EXPECT_FALSE(fileExists(kResolvedFile));
    EXPECT_TRUE(mCommands.commands().empty());
    EXPECT_TRUE(mLog.lines().empty());
}

TEST_F(DnsApply, RefusesAServerThatWouldAddALine) {
    for (const char* server : {"\"1.1.1.1\\nDNSSEC=no\"", "\"1.1.1.1\\\\\"", "\"1.1.1.1\\r[Resolve]\""}) {
        EXPECT_FALSE(mHandler.apply(payloadFromYaml(std::string("{type: dns-proxy, uuid: d-1, config: {ServerURL: ") +
                                                    server + "}}")))
            << server;
    }
    EXPECT_FALSE(fileExists(kResolvedFile));
    EXPECT_TRUE(mCommands.commands().empty());
    EXPECT_TRUE(mLog.contains("[DnsProxyHandler] refused", LOG_ERR));
}

TEST_F(DnsApply, ShellTextInTheServerStaysOnItsLine) {
    ASSERT_TRUE(
        mHandler.apply(payloadFromYaml("{type: dns-proxy, uuid: d-1, config: {ServerURL: \"x';$(reboot)`id`\"}}")));
    EXPECT_EQ(readText(mRoot.at(kResolvedFile)), renderResolvedConf("x';$(reboot)`id`"));
    EXPECT_EQ(mCommands.commands(), std::vector<std::string>{kRestartResolved});
}

}  // namespace
