#include <gtest/gtest.h>

#include "PayloadHandlers.h"
#include "TestSupport.h"
#include "VpnHandlers.h"

using namespace nimbalos::profile;
using nimbalos::test::caseName;
using nimbalos::test::CommandRecorder;
using nimbalos::test::fileMode;
using nimbalos::test::LogCapture;
using nimbalos::test::payloadFromYaml;
using nimbalos::test::readText;
using nimbalos::test::TempDir;
using nimbalos::test::TempRoot;
using nimbalos::test::writeText;

namespace {

const char kUuid[] = "5a2b0c9e-6d1f-4e83-b2a7-0c9d8e7f6a51";
const std::string kConnId = std::string("nimbalos-vpn-") + kUuid;
const std::string kKeyfile = "/etc/NetworkManager/system-connections/" + kConnId + ".nmconnection";
const std::string kDelete = "nmcli connection delete id '" + kConnId + "' 2>/dev/null";

ParsedPayload vpnPayload(const std::string& blocks) {
    return payloadFromYaml(std::string("{type: vpn, uuid: ") + kUuid + ", " + blocks + "}");
}

TEST(Ikev2Keyfile, IsExactlyTheKeyfile) {
    EXPECT_EQ(renderIkev2Keyfile({kConnId, "vpn.example.com", "vpn.example.com"}),
              "[connection]\nid=" + kConnId +
                  "\ntype=vpn\nautoconnect=false\n\n[vpn]\nservice-type=org.freedesktop.NetworkManager.strongswan\n"
                  "address=vpn.example.com\nremote-identity=vpn.example.com\nmethod=key\nvirtual=yes\nipcomp=no\n"
                  "encap=no\nproposal=yes\n\n[ipv4]\nmethod=auto\n");
}

TEST(Ikev2Keyfile, KeepsEveryValueOnItsLine) {
    const std::string text = renderIkev2Keyfile({kConnId, "a\n[vpn]\nservice-type=x", " b\\"});
    EXPECT_NE(text.find("\naddress=a\\n[vpn]\\nservice-type=x\nremote-identity=\\sb\\\\\n"), std::string::npos) << text;
}

TEST(L2tpCommand, IsExactlyTheNmcliLine) {
    EXPECT_EQ(renderL2tpCommand({kConnId, "vpn.example.com", "bob", "psk-123"}),
              "nmcli connection add type vpn con-name '" + kConnId +
                  "' vpn-type l2tp vpn.data 'gateway=vpn.example.com, user=bob, password-flags=0, "
                  "ipsec-enabled=true, ipsec-psk=psk-123'");
}

class VpnFiles : public ::testing::Test {
protected:
    TempRoot root;
    LogCapture log;
};

TEST_F(VpnFiles, Ikev2WritesAPrivateKeyfileAndReturnsTheReload) {
    for (int status : {0, 256}) {
        CommandRecorder commands(status);
        const ParsedPayload payload = vpnPayload("ikev2: {remote-id: vpn.example.com}");
        EXPECT_EQ(VpnHandler().apply(payload), status == 0);
        EXPECT_EQ(commands.commands(), std::vector<std::string>{"nmcli connection reload"});
        EXPECT_EQ(fileMode(root.at(kKeyfile)), 0600u);
        EXPECT_EQ(readText(root.at(kKeyfile)), renderIkev2Keyfile({kConnId, "", "vpn.example.com"}));
    }
}

TEST_F(VpnFiles, Ikev2TakesPrecedenceOverL2tp) {
    CommandRecorder commands;
    EXPECT_TRUE(VpnHandler().apply(vpnPayload("l2tp: {server: s}, ikev2: {server: i}")));
    EXPECT_EQ(commands.commands(), std::vector<std::string>{"nmcli connection reload"});
}

TEST_F(VpnFiles, L2tpRunsOneNmcliLineAndWritesNothing) {
    for (int status : {0, 256}) {
        CommandRecorder commands(status);
        EXPECT_EQ(VpnHandler().apply(vpnPayload("l2tp: {server: s, username: u, shared-secret: k}, custom: {}")),
                  status == 0);
        EXPECT_EQ(commands.commands(), std::vector<std::string>{renderL2tpCommand({kConnId, "s", "u", "k"})});
        EXPECT_TRUE(nimbalos::test::listDir(root.path()).empty());
    }
}

TEST_F(VpnFiles, CustomOnlyLogsAndTouchesNothing) {
    CommandRecorder commands;
    EXPECT_TRUE(VpnHandler().apply(vpnPayload("custom: {anything: 1}")));
    EXPECT_TRUE(log.contains(std::string("[VpnHandler] custom VPN uuid=") + kUuid + " \u2014 write your own config",
                             LOG_INFO));
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_TRUE(nimbalos::test::listDir(root.path()).empty());
}

TEST_F(VpnFiles, NoBlockFailsWithAWarning) {
    CommandRecorder commands;
    EXPECT_FALSE(VpnHandler().apply(vpnPayload("wireguard: {}")));
    EXPECT_TRUE(log.contains("[VpnHandler] no VPN type block found in payload", LOG_WARNING));
    EXPECT_TRUE(commands.commands().empty());
}

TEST_F(VpnFiles, ARefusedUuidWritesAndRunsNothing) {
    CommandRecorder commands;
    const ParsedPayload payload = payloadFromYaml("{type: vpn, uuid: ../x, ikev2: {server: s}}");
    EXPECT_FALSE(VpnHandler().apply(payload));
    VpnHandler().revert(payload);
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_TRUE(nimbalos::test::listDir(root.path()).empty());
}

TEST_F(VpnFiles, RevertDeletesTheConnectionAndBothFiles) {
    CommandRecorder commands(256);
    ASSERT_TRUE(makeDirs("/etc/NetworkManager/system-connections", 0755));
    ASSERT_TRUE(makeDirs("/etc/wireguard", 0700));
    const std::string wireguard = std::string("/etc/wireguard/nimbalos-") + kUuid + ".conf";
    writeText(root.at(kKeyfile), "x");
    writeText(root.at(wireguard), "x");
    VpnHandler().revert(vpnPayload("l2tp: {server: s}"));
    EXPECT_EQ(commands.commands(), std::vector<std::string>{kDelete});
    EXPECT_EQ(fileMode(root.at(kKeyfile)), 0u);
    EXPECT_EQ(fileMode(root.at(wireguard)), 0u);
    VpnHandler().revert(vpnPayload("custom: {}"));  // nothing left: still runs the delete
    EXPECT_EQ(commands.commands(), (std::vector<std::string>{kDelete, kDelete}));
}

struct HostileCase {
    const char* name;
    const char* server;  // YAML scalars as written in the document
    const char* username;
    const char* secret;
    const char* wantData;  // the vpn.data value nmcli receives
};

// The marker path is replaced by the test's own folder.
const HostileCase kHostile[] = {
    {"single quotes", "'it''s'", "\"o'brien\"", "\"'; touch MARK; '\"",
     "gateway=it's, user=o'brien, password-flags=0, ipsec-enabled=true, ipsec-psk=';\\ touch\\ MARK;\\ '"},
    {"command substitution", "\"$(touch MARK)\"", "\"`touch MARK`\"", "\"$(touch MARK)\"",
     "gateway=$(touch\\ MARK), user=`touch\\ MARK`, password-flags=0, ipsec-enabled=true, "
     "ipsec-psk=$(touch\\ MARK)"},
    {"commas cannot add a setting", "\"a, ipsec-psk=INJ\"", "u", "\"k,ipsec-enabled=false\"",
     "gateway=a\\,\\ ipsec-psk=INJ, user=u, password-flags=0, ipsec-enabled=true, "
     "ipsec-psk=k\\,ipsec-enabled=false"},
    {"line feeds and blanks", "\"a\\nb\"", "\" u \"", "\"k\\n; touch MARK\"",
     "gateway=a\\\nb, user=\\ u\\ , password-flags=0, ipsec-enabled=true, ipsec-psk=k\\\n;\\ touch\\ MARK"},
    {"backslashes and double quotes", "'a\\b'", "'\"q\"'", "'k\\'",
     "gateway=a\\\\b, user=\"q\", password-flags=0, ipsec-enabled=true, ipsec-psk=k\\\\"},
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class L2tpHostile : public ::testing::TestWithParam<HostileCase> {};

// The line goes through a real shell to a stand-in nmcli that writes down its
// arguments, one per line, so the test sees what nmcli would get.
TEST_P(L2tpHostile, ReachesNmcliAsDataAndRunsNothingElse) {
    TempRoot root;
    TempDir bin;
    const std::string mark = bin.path() + "/marker";
    const std::string args = bin.path() + "/args";
    writeText(bin.path() + "/nmcli", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n---\\n' \"$a\"; done > '" + args + "'\n");
    ASSERT_EQ(nimbalos::test::shell("chmod +x '" + bin.path() + "/nmcli'"), 0);
    const std::string path = bin.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setCommandRunner([&path](const std::string& cmd) { return std::system(("PATH='" + path + "'; " + cmd).c_str()); });
    LogCapture log;
    const HostileCase& c = GetParam();
    const std::string l2tp = "l2tp: {server: " + replaceAll(c.server, "MARK", mark) +
                             ", username: " + replaceAll(c.username, "MARK", mark) +
                             ", shared-secret: " + replaceAll(c.secret, "MARK", mark) + "}";
    const bool applied = VpnHandler().apply(vpnPayload(l2tp));
    setCommandRunner({});
    EXPECT_TRUE(applied) << log.dump();
    EXPECT_EQ(readText(args), "connection\n---\nadd\n---\ntype\n---\nvpn\n---\ncon-name\n---\n" + kConnId +
                                  "\n---\nvpn-type\n---\nl2tp\n---\nvpn.data\n---\n" +
                                  replaceAll(c.wantData, "MARK", mark) + "\n---\n");
    EXPECT_EQ(fileMode(mark), 0u) << "a payload value ran a command";
    // The key is the last vpn.data item: the logged line ends with its mask.
    int shown = 0;
    for (const auto& [priority, line] : log.lines()) {
        const size_t at = line.rfind("ipsec-psk=");
        if (at == std::string::npos) continue;
        ++shown;
        EXPECT_EQ(line.substr(at), "ipsec-psk=***'") << line;
    }
    EXPECT_EQ(shown, 1) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, L2tpHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace
