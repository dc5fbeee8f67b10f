/*
 * Checks how VPN payloads turn into NetworkManager keyfiles and nmcli calls. The readers take
 * settings from the payload tree, the render functions turn them into keyfile text, and VpnHandler
 * writes that text below the temporary root and asks for a reload. The exact texts are spelled out
 * for the renderers, and the handler tests then compare the file on disk with renderer output. The
 * connection id built from the uuid links the keyfile name, the id line and the delete command, so
 * apply and revert meet on it.
 */
#include <gtest/gtest.h>

#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "payloads/VpnHandlers.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using nimbalos::test::caseName;
using nimbalos::test::CommandRecorder;
using nimbalos::test::fileMode;
using nimbalos::test::LogCapture;
using nimbalos::test::payloadFromYaml;
using nimbalos::test::readText;
using nimbalos::test::TempRoot;
using nimbalos::test::writeText;

namespace {

const char kUuid[] = "5a2b0c9e-6d1f-4e83-b2a7-0c9d8e7f6a51";
const std::string kConnId = std::string("nimbalos-vpn-") + kUuid;
const std::string kKeyfile = "/etc/NetworkManager/system-connections/" + kConnId + ".nmconnection";
const std::string kDelete = "nmcli connection delete id " + kConnId;
const std::string kReload = "nmcli connection reload";

// The blocks are spliced into a YAML flow mapping, so "ikev2: {server: s}" becomes one more entry
// beside type and uuid; several blocks are parted by commas.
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
    // These values try to break out of their lines. A line feed must come out as a backslash and
    // n, a leading blank as \s and a backslash doubled, so " b\" is written as "\sb\\" after
    // remote-identity.
    const std::string text = renderIkev2Keyfile({kConnId, "a\n[vpn]\nservice-type=x", " b\\"});
    EXPECT_NE(text.find("\naddress=a\\n[vpn]\\nservice-type=x\nremote-identity=\\sb\\\\\n"), std::string::npos) << text;
}

TEST(L2tpKeyfile, IsExactlyTheKeyfile) {
    EXPECT_EQ(renderL2tpKeyfile({kConnId, "vpn.example.com", "bob", "psk-123"}),
              "[connection]\nid=" + kConnId +
                  "\ntype=vpn\n\n[vpn]\nservice-type=org.freedesktop.NetworkManager.l2tp\ngateway=vpn.example.com\n"
                  "user=bob\npassword-flags=0\nipsec-enabled=yes\n\n[vpn-secrets]\nipsec-psk=psk-123\n\n"
                  "[ipv4]\nmethod=auto\n");
}

struct L2tpValueCase {
    const char* name;
    L2tpSettings values;
};

// Each row gives connection id, server, user name and shared secret in that order. Written raw,
// the server of the first row would open a second [vpn-secrets] section with its own ipsec-psk
// line.
const L2tpValueCase kL2tpValues[] = {
    {"line feeds with sections and keys",
     {kConnId, "gw\n[vpn-secrets]\nipsec-psk=INJ", "u\r\n[connection]\nid=x", "k\n[ipv4]\nmethod=disabled"}},
    {"blanks and backslashes", {kConnId, " gw\\", "\tu ", " k\\n"}},
    {"equals signs and brackets", {kConnId, "[vpn]", "=u", "ipsec-enabled=no"}},
};

class L2tpKeyfileValues : public ::testing::TestWithParam<L2tpValueCase> {};

// Only the fixed keys of the fixed sections start lines, whatever the values.
TEST_P(L2tpKeyfileValues, StayOnTheirOwnLines) {
    const std::string text = renderL2tpKeyfile(GetParam().values);
    std::vector<std::string> starts;
    // Steps from line to line. The text must end in a line feed: the last find then lands on the
    // final character and at becomes text.size(). Without it, npos + 1 would wrap to 0 and the
    // walk would begin again.
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
        starts.push_back(text.substr(at, text.find_first_of("=\n", at) - at));
    // Each line was cut at its first equals sign or its end: "type=vpn" gives "type", "[vpn]"
    // stays whole and a blank line gives an empty string. A secret of "ipsec-enabled=no" still
    // shows up as "ipsec-psk", because that key's equals sign comes first.
    EXPECT_EQ(starts, (std::vector<std::string>{"[connection]", "id", "type", "", "[vpn]", "service-type", "gateway",
                                                "user", "password-flags", "ipsec-enabled", "", "[vpn-secrets]",
                                                "ipsec-psk", "", "[ipv4]", "method"}))
        << text;
}

INSTANTIATE_TEST_SUITE_P(, L2tpKeyfileValues, ::testing::ValuesIn(kL2tpValues),
                         [](const auto& info) { return caseName(info.param.name); });

class VpnFiles : public ::testing::Test {
protected:
    TempRoot root;
    LogCapture log;
};

TEST_F(VpnFiles, Ikev2WritesAPrivateKeyfileAndReturnsTheReload) {
    // 256 is the wait status of a command that exits with 1. The outcome of the reload decides
    // what apply returns, but the keyfile is in place either way.
    for (int status : {0, 256}) {
        CommandRecorder commands(status);
        const ParsedPayload payload = vpnPayload("ikev2: {remote-id: vpn.example.com}");
        EXPECT_EQ(VpnHandler().apply(payload), status == 0);
        EXPECT_EQ(commands.commands(), std::vector<std::string>{kReload});
        EXPECT_EQ(fileMode(root.at(kKeyfile)), 0600u);
        EXPECT_EQ(readText(root.at(kKeyfile)), renderIkev2Keyfile({kConnId, "", "vpn.example.com"}));
    }
}

TEST_F(VpnFiles, Ikev2TakesPrecedenceOverL2tp) {
    CommandRecorder commands;
    EXPECT_TRUE(VpnHandler().apply(vpnPayload("l2tp: {server: s}, ikev2: {server: i}")));
    // One reload, not two, shows that a single block was applied although the payload holds both.
    EXPECT_EQ(commands.commands(), std::vector<std::string>{kReload});
}

TEST_F(VpnFiles, L2tpWritesAPrivateKeyfileAndKeepsTheKeyOffEveryCommand) {
    for (int status : {0, 256}) {
        CommandRecorder commands(status);
        EXPECT_EQ(VpnHandler().apply(vpnPayload("l2tp: {server: s, username: u, shared-secret: psk-123}, custom: {}")),
                  status == 0);
        EXPECT_EQ(commands.commands(), std::vector<std::string>{kReload});
        EXPECT_EQ(fileMode(root.at(kKeyfile)), 0600u);
        EXPECT_EQ(readText(root.at(kKeyfile)), renderL2tpKeyfile({kConnId, "s", "u", "psk-123"}));
        // The secret belongs in the private keyfile; the command list above has no room for it,
        // and the log must not show it either.
        EXPECT_FALSE(log.contains("psk-123")) << log.dump();
    }
}

TEST_F(VpnFiles, AKeyfileThatCannotBeWrittenFailsAndRunsNothing) {
    ASSERT_TRUE(makeDirs("/etc", 0755));
    // A plain file where a folder is needed makes creating the path fail even for root, which
    // permission bits would not do.
    writeText(root.at("/etc/NetworkManager"), "not a directory");
    for (const char* block : {"ikev2: {server: s}", "l2tp: {server: s}"}) {
        CommandRecorder commands;
        EXPECT_FALSE(VpnHandler().apply(vpnPayload(block))) << block;
        EXPECT_TRUE(commands.commands().empty()) << block;
    }
}

TEST_F(VpnFiles, CustomOnlyLogsAndTouchesNothing) {
    CommandRecorder commands;
    EXPECT_TRUE(VpnHandler().apply(vpnPayload("custom: {anything: 1}")));
    EXPECT_TRUE(log.contains(std::string("[VpnHandler] custom VPN uuid=") + kUuid + " \u2014 write your own config",
                             LOG_INFO));
    EXPECT_TRUE(commands.commands().empty());
    // An empty root means that not even the folders for a keyfile were made.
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
    // The uuid becomes part of file names and of the nmcli command, so apply and revert both turn
    // down one that holds a slash before they touch either.
    const ParsedPayload payload = payloadFromYaml("{type: vpn, uuid: ../x, ikev2: {server: s}}");
    EXPECT_FALSE(VpnHandler().apply(payload));
    VpnHandler().revert(payload);
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_TRUE(nimbalos::test::listDir(root.path()).empty());
}

TEST_F(VpnFiles, RevertDeletesTheConnectionAndBothFilesThenReloads) {
    // The recorder reports failure for its commands, so this also shows that a failed delete stops
    // neither the removal of the files nor the reload.
    CommandRecorder commands(256);
    ASSERT_TRUE(makeDirs("/etc/NetworkManager/system-connections", 0755));
    ASSERT_TRUE(makeDirs("/etc/wireguard", 0700));
    const std::string wireguard = std::string("/etc/wireguard/nimbalos-") + kUuid + ".conf";
    writeText(root.at(kKeyfile), "x");
    writeText(root.at(wireguard), "x");
    // The payload names l2tp, yet the wireguard file has to go too: the clean-up follows the uuid
    // and not the block.
    VpnHandler().revert(vpnPayload("l2tp: {server: s}"));
    EXPECT_EQ(commands.commands(), (std::vector<std::string>{kDelete, kReload}));
    EXPECT_EQ(fileMode(root.at(kKeyfile)), 0u);
    EXPECT_EQ(fileMode(root.at(wireguard)), 0u);
    VpnHandler().revert(vpnPayload("custom: {}"));  // nothing left: still runs the delete
    EXPECT_EQ(commands.commands(), (std::vector<std::string>{kDelete, kReload, kDelete, kReload}));
}

struct VpnReadCase {
    const char* name;
    const char* blocks;
    Ikev2Settings ikev2;
    L2tpSettings l2tp;
};

// A block that is plain text yields empty fields and no error. In the last row C++ and YAML each
// take off one layer of escapes: YAML is given "a'b\\c" in double quotes, and the reader must
// return a'b\c with its quote and backslash intact.
const VpnReadCase kVpnReadCases[] = {
    {"both blocks",
     "ikev2: {server: a, remote-id: b}, l2tp: {server: c, username: d, shared-secret: e}",
     {"id", "a", "b"},
     {"id", "c", "d", "e"}},
    {"members outside their block are not read", "server: a, ikev2: {}, l2tp: {}", {"id", "", ""}, {"id", "", "", ""}},
    {"a block that is a text", "ikev2: a, l2tp: b", {"id", "", ""}, {"id", "", "", ""}},
    {"a secret as written", "l2tp: {shared-secret: \"a'b\\\\c\"}", {"id", "", ""}, {"id", "", "", "a'b\\c"}},
};

class VpnReading : public ::testing::TestWithParam<VpnReadCase> {};

TEST_P(VpnReading, TakesEachBlocksMembers) {
    const VpnReadCase& c = GetParam();
    const Value tree = vpnPayload(c.blocks).tree;
    // Both readers get the whole tree and look for their own block, so an absent block has to give
    // empty strings while the id passed in is kept.
    const Ikev2Settings ikev2 = readIkev2(tree, "id");
    EXPECT_EQ(ikev2.connId, c.ikev2.connId);
    EXPECT_EQ(ikev2.server, c.ikev2.server);
    EXPECT_EQ(ikev2.remoteId, c.ikev2.remoteId);
    const L2tpSettings l2tp = readL2tp(tree, "id");
    EXPECT_EQ(l2tp.server, c.l2tp.server);
    EXPECT_EQ(l2tp.username, c.l2tp.username);
    EXPECT_EQ(l2tp.sharedSecret, c.l2tp.sharedSecret);
}

INSTANTIATE_TEST_SUITE_P(, VpnReading, ::testing::ValuesIn(kVpnReadCases),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace
