// The keyfiles and nmcli lines of the network handlers, read back by the
// real NetworkManager that the sandbox runs on its private bus.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CertFixtures.h"
#include "payloads/CertHandlers.h"
#include "ConsumerSupport.h"
#include "payloads/NetworkHandlers.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "payloads/VpnHandlers.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kConnDir[] = "/etc/NetworkManager/system-connections/";

// Drops one line feed at most, so further line feeds that belong to the value stay; empty output
// is returned as it is.
std::string trimmed(std::string out) {
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// One value exactly as NetworkManager holds it (nmcli escapes some of vpn.data).
std::string heldValue(const std::string& id, const std::string& setting, const std::string& key,
                      const std::string& item = "") {
    std::string out;
    // Only the id is quoted for the shell. The setting, key and item go in bare, so callers must
    // pass plain words.
    const std::string cmd = "/usr/bin/python3 " + sourceDir() + "/tests/consumers/nm_setting.py " + shellQuote(id) +
                            " " + setting + " " + key + (item.empty() ? "" : " " + item) + " 2>&1";
    // A failed lookup returns a marker with the script's output, which keeps a missing item apart
    // from one that is held but empty. The output is not trimmed, so a value that ends in a line
    // feed can be compared exactly.
    return capture(cmd, out) == 0 ? out : "<missing: " + out + ">";
}

// Settings.LoadConnections answers with the files it could not load.
std::string loadVerdict(const std::string& path) {
    std::string out;
    // "as 1" tells busctl to send an array of strings with one element, the path. The reply "bas
    // true 0" has the same notation: a boolean and an array of strings, here true and no failed
    // files.
    capture(
        "busctl call org.freedesktop.NetworkManager /org/freedesktop/NetworkManager/Settings "
        "org.freedesktop.NetworkManager.Settings LoadConnections as 1 " +
            shellQuote(path) + " 2>&1",
        out);
    return trimmed(out);
}

// The argument is a selector such as "uuid X" or "id X" and goes to the shell unquoted, so a blank
// inside a name needs a backslash from the caller. nmcli exits with a non-zero status when it
// finds no such connection.
bool connectionExists(const std::string& connection) {
    std::string out;
    return capture("nmcli -g connection.id connection show " + connection + " 2>&1", out) == 0;
}

// One row of the table below. The YAML is a std::string because some rows are put together from
// kAnchor at start-up.
struct KeyfileCase {
    const char* name;
    const char* type;                                       // wifi or ethernet
    std::string yaml;                                       // the payload's members after type and uuid
    std::vector<std::pair<std::string, std::string>> want;  // nmcli property, value
};

// These constants must stay above kKeyfiles: objects in one source file are initialised from top
// to bottom, and the table copies kAnchor and kCaPath while it is built.
const std::string kUuid = "3f6c1a52-8d0e-4b7a-9c21-5e4d3b2a1f00";
const std::string kAnchor = "e315d229-e853-42d9-a9a4-b434d2a66e71";
// Spelled out here instead of calling caCertPath, so the table states the path independently;
// NetworkManagerKeyfileCa compares the handler's result with that helper.
const std::string kCaPath = "/usr/local/share/ca-certificates/nimbalos/" + kAnchor + ".crt";

// The WEP password has 13 characters, the length of a 104-bit ASCII key. The open network drops
// its password. In the TTLS row the anchor "other" leaves no trace in ca-cert, and server names
// gain a "DNS:" prefix, while "EMAIL:x@y" in the PEAP row keeps its own. That row's username
// contains a line feed and a section header, which must come back as part of the identity.
// NetworkManager has no manual proxy method, so a fixed proxy is expected as a one-line PAC
// script. The ethernet row gives its anchor as a scalar, not a list.
const KeyfileCase kKeyfiles[] = {
    {"wpa2 personal",
     "wifi",
     "ssid: Example Guest, hidden: true, auto-join: false, mac-address-mode: random, "
     "security: {type: wpa2, password: correct horse battery staple}",
     {{"802-11-wireless.ssid", "Example Guest"},
      {"802-11-wireless.hidden", "yes"},
      {"connection.autoconnect", "no"},
      {"802-11-wireless.cloned-mac-address", "random"},
      {"802-11-wireless-security.key-mgmt", "wpa-psk"},
      {"802-11-wireless-security.psk", "correct horse battery staple"}}},
    {"wpa3 personal",
     "wifi",
     "ssid: Office, security: {type: wpa3, password: office-wifi-2024!}",
     {{"802-11-wireless-security.key-mgmt", "sae"}, {"802-11-wireless-security.psk", "office-wifi-2024!"}}},
    {"wep",
     "wifi",
     "ssid: Lab, security: {type: wep, password: abcdefghijklm}",
     {{"802-11-wireless-security.key-mgmt", "none"},
      {"802-11-wireless-security.auth-alg", "open"},
      {"802-11-wireless-security.wep-key0", "abcdefghijklm"},
      {"802-11-wireless-security.wep-key-type", "key"}}},
    {"open",
     "wifi",
     "ssid: Cafe, security: {type: none, password: ignored}",
     {{"802-11-wireless.ssid", "Cafe"}, {"802-11-wireless-security.key-mgmt", ""}}},
    {"enterprise ttls",
     "wifi",
     "ssid: Example-Staff, security: {type: wpa2}, eap: {accept-eap-types: [ttls], username: jdoe, "
     "password: Summer-2024-Staff, outer-identity: anonymous@example.com, ttls-inner-auth: mschapv2, "
     "trust: {server-names: [radius.example.com, radius2.example.com], anchor-cert-uuids: [" +
         kAnchor + ", other]}}",
     {{"802-11-wireless-security.key-mgmt", "wpa-eap"},
      {"802-1x.eap", "ttls"},
      {"802-1x.identity", "jdoe"},
      {"802-1x.password", "Summer-2024-Staff"},
      {"802-1x.anonymous-identity", "anonymous@example.com"},
      {"802-1x.phase2-auth", "mschapv2"},
      {"802-1x.altsubject-matches", "DNS:radius.example.com,DNS:radius2.example.com"},
      {"802-1x.ca-cert", kCaPath}}},
    {"enterprise peap with hostile values",
     "wifi",
     "ssid: \" Caf\\u00e9 \\\"Q\\\"; x\\\\y\", eap: {type: peap, username: \"a;b\\\\c\\n[802-1x]\\neap=md5\", "
     "password: \" p\\\"w\\t\\r#\", trust: {server-names: [\"a;b\", \"EMAIL:x@y\"]}}",
     {{"802-11-wireless.ssid", " Caf\xc3\xa9 \"Q\"; x\\y"},
      {"802-11-wireless-security.key-mgmt", "wpa-eap"},
      {"802-1x.eap", "peap"},
      {"802-1x.identity", "a;b\\c\n[802-1x]\neap=md5"},
      {"802-1x.password", " p\"w\t\r#"},
      {"802-1x.altsubject-matches", "DNS:a;b,EMAIL:x@y"}}},
    {"manual proxy",
     "wifi",
     "ssid: Office, proxy: {type: manual, host: proxy.example.com, port: 3128}",
     {{"proxy.method", "auto"},
      {"proxy.pac-script", "function FindProxyForURL(url, host) { return \"PROXY proxy.example.com:3128\"; }"}}},
    {"automatic proxy",
     "wifi",
     "ssid: Office, proxy: {type: auto, pac-url: 'http://wpad.example.com/wpad.dat'}",
     {{"proxy.method", "auto"}, {"proxy.pac-url", "http://wpad.example.com/wpad.dat"}}},
    {"ethernet 802.1X",
     "ethernet",
     "interface: eth0, eap: {type: peap, username: host/pc1, password: pw, trust: {anchor-cert-uuids: " + kAnchor +
         "}}",
     {{"connection.interface-name", "eth0"},
      {"connection.autoconnect", "yes"},
      {"802-1x.eap", "peap"},
      {"802-1x.identity", "host/pc1"},
      {"802-1x.phase2-auth", "mschapv2"},
      {"802-1x.ca-cert", kCaPath}}},
};

class NetworkManagerKeyfile : public ::testing::TestWithParam<KeyfileCase> {};

// apply's own reload makes NetworkManager load the file; LoadConnections
// then says whether it accepted it; revert's reload makes it forget it.
TEST_P(NetworkManagerKeyfile, IsAcceptedAndReadBackAsMeant) {
    const KeyfileCase& c = GetParam();
    const std::string type = c.type;
    const ParsedPayload payload = payloadFromYaml("{type: " + type + ", uuid: " + kUuid + ", " + c.yaml + "}");
    ASSERT_EQ(payload.type, type) << "the test's YAML does not parse";
    WifiHandler wifi;
    EthernetHandler ethernet;
    // The cast gives both branches the common type PayloadHandler&; without it the two unrelated
    // handler types would not compile here. Binding a reference keeps the virtual calls and copies
    // nothing.
    PayloadHandler& handler = type == "wifi" ? static_cast<PayloadHandler&>(wifi) : ethernet;
    const std::string path = kConnDir + std::string("nimbalos-") + type + "-" + kUuid + ".nmconnection";

    ASSERT_TRUE(handler.apply(payload));
    // This check has to come before loadVerdict, because LoadConnections loads the file itself and
    // would hide a reload that the handler forgot.
    EXPECT_TRUE(connectionExists("uuid " + kUuid)) << "not loaded by the handler's reload";
    EXPECT_EQ(loadVerdict(path), "bas true 0");
    // The lookup by uuid also proves that the keyfile carries the payload's uuid as the
    // connection's own. An empty expected value, as for key-mgmt of the open network, means that
    // nmcli prints nothing for it.
    for (const auto& [property, value] : c.want) EXPECT_EQ(nmcliValue("uuid " + kUuid, property), value) << property;

    handler.revert(payload);
    EXPECT_FALSE(fileExists(path));
    // The file being gone is not enough: NetworkManager keeps a loaded connection until it is told
    // to reload.
    EXPECT_FALSE(connectionExists("uuid " + kUuid));
}

// gtest accepts no blanks in test names, so each row's readable name goes through caseName. The
// names must stay distinct after that, since gtest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(, NetworkManagerKeyfile, ::testing::ValuesIn(kKeyfiles),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(NetworkManagerKeyfileUuid, APayloadUuidThatIsNoUuidStillLoads) {
    WifiHandler handler;
    const ParsedPayload payload = payloadFromYaml("{type: wifi, uuid: office-wifi-1, ssid: Office One}");
    ASSERT_TRUE(handler.apply(payload));
    // The file name still uses the payload's text as given, although NetworkManager could not take
    // it as a connection uuid.
    EXPECT_EQ(loadVerdict(kConnDir + std::string("nimbalos-wifi-office-wifi-1.nmconnection")), "bas true 0");
    // The test cannot know which uuid the connection received, so it looks it up by id, which is
    // built from the SSID. The backslash keeps "Office One" a single shell word.
    EXPECT_EQ(nmcliValue("id nimbalos-wifi-Office\\ One", "802-11-wireless.ssid"), "Office One");
    handler.revert(payload);
    EXPECT_FALSE(connectionExists("id nimbalos-wifi-Office\\ One"));
}

TEST(NetworkManagerKeyfileCa, TheAnchorNamesTheFileTheCertificateHandlerWrites) {
    CertFixtures fixtures;
    ASSERT_TRUE(fixtures.ok());
    CertHandler certs;
    const ParsedPayload ca =
        payloadFromYaml("{type: cert, uuid: " + kAnchor + ", data: " + base64(fixtures.caPem()) + "}");
    // The certificate goes in first, so the file exists by the time NetworkManager loads a
    // connection that names it.
    ASSERT_TRUE(certs.apply(ca));
    EthernetHandler handler;
    const ParsedPayload payload =
        payloadFromYaml("{type: ethernet, uuid: " + kUuid +
                        ", eap: {type: ttls, username: u, trust: {anchor-cert-uuids: [" + kAnchor + "]}}}");
    ASSERT_TRUE(handler.apply(payload));
    const std::string caCert = nmcliValue("uuid " + kUuid, "802-1x.ca-cert");
    EXPECT_EQ(caCert, caCertPath(kAnchor));
    // Reading through the path NetworkManager reports ties the two handlers together: a change of
    // file name in just one of them fails here.
    EXPECT_EQ(readText(caCert), fixtures.caPem());
    // Undone in reverse order, so the connection is gone before the certificate it refers to.
    handler.revert(payload);
    certs.revert(ca);
}

// EAP-TLS with the device identity of a "pkcs12" payload: NetworkManager
// takes the PEM pair the identity handler wrote and asks for no key password.
TEST(NetworkManagerKeyfileIdentity, TlsNamesThePemPairOfTheIdentity) {
    CertFixtures fixtures;
    ASSERT_TRUE(fixtures.ok());
    const std::string identityUuid = "4a1a9639-b7a7-4d81-9406-92cf525e653d";
    Pkcs12Handler identities;
    // The fixture locks the bundle with "pw", and the payload must give the same password for the
    // identity handler to open it.
    const ParsedPayload identity = payloadFromYaml("{type: pkcs12, uuid: " + identityUuid + ", password: pw, data: " +
                                                   base64(fixtures.pkcs12("pw", "device")) + "}");
    // Writes the PEM pair that the wifi payload refers to by identity-cert-uuid, so it has to run
    // before the wifi handler's apply.
    ASSERT_TRUE(identities.apply(identity));
    WifiHandler handler;
    const ParsedPayload payload =
        payloadFromYaml("{type: wifi, uuid: " + kUuid + ", ssid: Example-Secure, security: {type: wpa2}, " +
                        "eap: {accept-eap-types: [tls], username: host/pc1, identity-cert-uuid: " + identityUuid +
                        "}}");
    ASSERT_TRUE(handler.apply(payload));
    EXPECT_EQ(loadVerdict(kConnDir + std::string("nimbalos-wifi-") + kUuid + ".nmconnection"), "bas true 0");
    EXPECT_EQ(nmcliValue("uuid " + kUuid, "802-1x.eap"), "tls");
    EXPECT_EQ(nmcliValue("uuid " + kUuid, "802-1x.client-cert"), identityCertPath(identityUuid));
    EXPECT_EQ(nmcliValue("uuid " + kUuid, "802-1x.private-key"), identityKeyPath(identityUuid));
    // Flag 4 is NetworkManager's "not required" for a secret, so activation does not stop to ask
    // for a password.
    EXPECT_EQ(nmcliValue("uuid " + kUuid, "802-1x.private-key-password-flags"), "4");
    EXPECT_EQ(readText(nmcliValue("uuid " + kUuid, "802-1x.client-cert")), fixtures.identityPem());
    handler.revert(payload);
    identities.revert(identity);
    // The private key must not stay on disk once its payload is withdrawn.
    EXPECT_FALSE(fileExists(identityKeyPath(identityUuid)));
}

const std::string kVpnUuid = "9b8c7d6e-5f4a-4b3c-8d2e-1f0a9b8c7d6e";
// Serves both as the connection's id and as the stem of its file name, so lookups and path checks
// agree.
const std::string kVpnId = "nimbalos-vpn-" + kVpnUuid;

TEST(NetworkManagerVpn, Ikev2KeyfileIsAcceptedWithTheStrongSwanService) {
    VpnHandler handler;
    // After C++ and YAML unescaping the remote id is @vpn;gw\1. Both the semicolon and the
    // backslash have a meaning in keyfiles, so it comes back intact only if the handler escapes
    // them.
    const ParsedPayload payload = payloadFromYaml("{type: vpn, uuid: " + kVpnUuid +
                                                  ", ikev2: {server: vpn.example.com, remote-id: \"@vpn;gw\\\\1\"}}");
    ASSERT_TRUE(handler.apply(payload));
    EXPECT_EQ(loadVerdict(kConnDir + kVpnId + ".nmconnection"), "bas true 0");
    EXPECT_EQ(nmcliValue("id " + kVpnId, "vpn.service-type"), "org.freedesktop.NetworkManager.strongswan");
    EXPECT_EQ(nmcliValue("id " + kVpnId, "connection.autoconnect"), "no");
    // Read with heldValue because nmcli escapes parts of vpn.data, which would blur the check of
    // the backslash below.
    EXPECT_EQ(heldValue(kVpnId, "vpn", "data", "address"), "vpn.example.com");
    EXPECT_EQ(heldValue(kVpnId, "vpn", "data", "remote-identity"), "@vpn;gw\\1");
    EXPECT_EQ(heldValue(kVpnId, "vpn", "data", "method"), "key");
    handler.revert(payload);
    EXPECT_FALSE(connectionExists("id " + kVpnId));
    EXPECT_FALSE(fileExists(kConnDir + kVpnId + ".nmconnection"));
}

// Runs the handler's commands for real and keeps their lines.
class RecordingRunner {
public:
    RecordingRunner() {
        // The callback holds a pointer to this object, so the object must stay in place and alive
        // while it is installed.
        setCommandRunner(statusRunner([this](const std::string& cmd) {
            // Recorded before it runs, so a command that fails is in the list too.
            mLines.push_back(cmd);
            return std::system(cmd.c_str());
        }));
    }
    // Takes the callback out again; a later command would otherwise write into a destroyed vector.
    ~RecordingRunner() { setCommandRunner({}); }
    // A copy would leave the installed callback pointing at the first object, and whichever was
    // destroyed first would remove the runner for both.
    RecordingRunner(const RecordingRunner&) = delete;
    RecordingRunner& operator=(const RecordingRunner&) = delete;
    const std::vector<std::string>& lines() const { return mLines; }

private:
    std::vector<std::string> mLines;
};

struct L2tpCase {
    const char* name;
    const char* server;  // YAML scalars
    const char* username;
    const char* secret;
    const char* wantServer;  // what NetworkManager must hold
    const char* wantUser;
    const char* wantSecret;
};

// Each row after the plain one aims at one layer of syntax: the shell, nmcli's comma-separated
// key=value list, the keyfile's lines and sections, and the keyfile's escapes. Inputs are YAML
// text, wanted values are the decoded strings. In the last row the secret decodes to a blank,
// "k;", a backslash, the letter n and " # ", so no line feed may appear in it.
const L2tpCase kL2tp[] = {
    {"plain", "vpn.example.com", "bob", "psk-123", "vpn.example.com", "bob", "psk-123"},
    {"quotes and substitutions", "\"$(touch /run/ran)\"", "\"o'brien`touch /run/ran`\"", "\"'; touch /run/ran; '\\\"\"",
     "$(touch /run/ran)", "o'brien`touch /run/ran`", "'; touch /run/ran; '\""},
    {"commas and equals signs", "\"a, ipsec-psk=INJ\"", "\"u=v,\"", "\"=k, ipsec-enabled=no\"", "a, ipsec-psk=INJ",
     "u=v,", "=k, ipsec-enabled=no"},
    {"line feeds with sections and keys", "\"gw\\n[vpn-secrets]\\nipsec-psk=INJ\"", "\"u\\n[connection]\\nid=other\"",
     "\"k\\n[ipv4]\\nmethod=disabled\\n\"", "gw\n[vpn-secrets]\nipsec-psk=INJ", "u\n[connection]\nid=other",
     "k\n[ipv4]\nmethod=disabled\n"},
    {"blanks backslashes semicolons", "\" gw \"", "\"a\\\\b;\"", "\" k;\\\\n # \"", " gw ", "a\\b;", " k;\\n # "},
};

class NetworkManagerL2tp : public ::testing::TestWithParam<L2tpCase> {};

TEST_P(NetworkManagerL2tp, KeyfileHoldsEveryValueAsDataAndNoCommandCarriesTheKey) {
    const L2tpCase& c = GetParam();
    LogCapture log;
    VpnHandler handler;
    // The scalars are pasted into a flow mapping, so a row whose value has commas, braces or outer
    // blanks must bring its own YAML quotes.
    const ParsedPayload payload = payloadFromYaml("{type: vpn, uuid: " + kVpnUuid + ", l2tp: {server: " + c.server +
                                                  ", username: " + c.username + ", shared-secret: " + c.secret + "}}");
    ASSERT_EQ(payload.type, "vpn") << "the test's YAML does not parse";
    const std::string path = kConnDir + kVpnId + ".nmconnection";
    // Installed before apply, so that it sees each command from the start; it still runs them, as
    // the reload is needed for the checks below.
    RecordingRunner commands;
    ASSERT_TRUE(handler.apply(payload)) << log.dump();
    // The exact list matters: one fixed reload means that no payload value passes through a
    // command line.
    EXPECT_EQ(commands.lines(), std::vector<std::string>{"nmcli connection reload"});
    EXPECT_EQ(loadVerdict(path), "bas true 0");
    EXPECT_EQ(nmcliValue("id " + kVpnId, "vpn.service-type"), "org.freedesktop.NetworkManager.l2tp");
    EXPECT_EQ(heldValue(kVpnId, "vpn", "data", "gateway"), c.wantServer);
    EXPECT_EQ(heldValue(kVpnId, "vpn", "data", "user"), c.wantUser);
    EXPECT_EQ(heldValue(kVpnId, "vpn", "data", "ipsec-enabled"), "yes");
    EXPECT_EQ(heldValue(kVpnId, "vpn", "data", "password-flags"), "0");
    // The script fails without output for an absent item, which heldValue turns into this marker.
    // The key belongs among the secrets, because vpn.data is shown to anyone who lists the
    // connection.
    EXPECT_EQ(heldValue(kVpnId, "vpn", "data", "ipsec-psk"), "<missing: >") << "the key is no secret";
    EXPECT_EQ(heldValue(kVpnId, "vpn", "secrets", "ipsec-psk"), c.wantSecret);
    EXPECT_FALSE(fileExists("/run/ran")) << "a payload value ran a command";
    handler.revert(payload);
    EXPECT_FALSE(connectionExists("id " + kVpnId));
    EXPECT_FALSE(fileExists(path));
    // Checked after revert so that its commands and log lines count as well. A row's secret must
    // not be empty: find returns 0 for an empty string, and each line would then fail.
    for (const std::string& line : commands.lines()) EXPECT_EQ(line.find(c.wantSecret), std::string::npos) << line;
    for (const auto& [priority, line] : log.lines()) EXPECT_EQ(line.find(c.wantSecret), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(, NetworkManagerL2tp, ::testing::ValuesIn(kL2tp),
                         [](const auto& info) { return caseName(info.param.name); });

std::string nmcliTerse(const std::string& args) {
    std::string out;
    // The exit status is dropped and error output is merged in, so a failing nmcli shows its
    // message in the comparison.
    capture("nmcli " + args + " 2>&1", out);
    return trimmed(out);
}

TEST(NetworkManagerL2tpShown, NmcliShowsTheSettingsAndTheStoredKey) {
    VpnHandler handler;
    const ParsedPayload payload =
        payloadFromYaml("{type: vpn, uuid: " + kVpnUuid +
                        ", l2tp: {server: vpn.example.com, username: bob, shared-secret: psk-123}}");
    ASSERT_TRUE(handler.apply(payload));
    // The complete list is compared, so an extra item, such as the pre-shared key, would fail the
    // test.
    EXPECT_EQ(nmcliTerse("-t -f vpn.data connection show " + kVpnId),
              "vpn.data:gateway = vpn.example.com, ipsec-enabled = yes, password-flags = 0, user = bob");
    EXPECT_EQ(nmcliValue("id " + kVpnId, "vpn.secrets"), "ipsec-psk = psk-123");
    handler.revert(payload);
}

// Connections that nmcli created for older versions sit at the same path;
// apply replaces such a one, revert removes it.
TEST(NetworkManagerL2tpUpgrade, ReplacesAndRemovesAConnectionNmcliCreated) {
    std::string out;
    // Imitates the older form, in which the key was an ordinary item of vpn.data.
    ASSERT_EQ(capture("nmcli connection add type vpn con-name " + kVpnId +
                          " vpn-type l2tp vpn.data 'gateway=old.example.com, ipsec-psk=old' 2>&1",
                      out),
              0)
        << out;
    VpnHandler handler;
    const ParsedPayload payload =
        payloadFromYaml("{type: vpn, uuid: " + kVpnUuid + ", l2tp: {server: vpn.example.com, shared-secret: k}}");
    ASSERT_TRUE(handler.apply(payload));
    // Line feeds on both ends let the searches match a whole name, even the first or last one.
    const std::string names = "\n" + nmcliTerse("-g NAME connection show") + "\n";
    // The first and last match coincide if the name occurs once, but also if it is absent, since
    // both searches then return npos. The next check rules that out.
    EXPECT_EQ(names.find("\n" + kVpnId + "\n"), names.rfind("\n" + kVpnId + "\n")) << "one connection of that name";
    EXPECT_NE(names.find("\n" + kVpnId + "\n"), std::string::npos) << names;
    EXPECT_EQ(heldValue(kVpnId, "vpn", "data", "gateway"), "vpn.example.com");
    handler.revert(payload);
    EXPECT_FALSE(connectionExists("id " + kVpnId));

    // This time no apply comes between nmcli's connection and revert, so revert has to remove a
    // connection that the handler did not write.
    ASSERT_EQ(capture("nmcli connection add type vpn con-name " + kVpnId +
                          " vpn-type l2tp vpn.data 'gateway=old.example.com' 2>&1",
                      out),
              0)
        << out;
    handler.revert(payload);
    EXPECT_FALSE(connectionExists("id " + kVpnId));
    EXPECT_FALSE(fileExists(kConnDir + kVpnId + ".nmconnection"));
}

}  // namespace
