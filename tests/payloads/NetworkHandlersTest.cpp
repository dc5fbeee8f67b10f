/*
 * Checks how wifi and ethernet payloads turn into NetworkManager keyfiles, and how the handlers
 * write, reload and remove those files. The first half works on text alone: a payload is written
 * as YAML, parsed, read into settings and rendered, and the result is compared whole, line by line
 * or by its shape. The second half runs the handlers inside the NetworkHandlerFiles fixture, which
 * supplies a temporary root, a command recorder and a log capture. Since the handler test compares
 * its file with the renderer's output, the text tables are what pin down the content itself.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "payloads/NetworkHandlers.h"
#include "payloads/NmKeyfile.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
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

namespace {

// The one command expected after a write or a removal. It asks the running NetworkManager over
// D-Bus to read its connection files again.
const char kReload[] =
    "dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager /org/freedesktop/NetworkManager/Settings "
    "org.freedesktop.NetworkManager.Settings.ReloadConnections";
// In the full hex form that nmUuid accepts, so the rendered text carries a uuid= line. An id such
// as u1 would lose that line.
const char kUuid[] = "29261f10-23e6-489a-8c8a-dc260df5e92e";
// Both address sections, which close every expected keyfile in the text tables.
const char kIp[] = "[ipv4]\nmethod=auto\n\n[ipv6]\nmethod=auto\naddr-gen-mode=stable-privacy\n";

// Puts a comma before the members, so at least one is expected; renderEthernet instead lets its
// members bring their own comma, so that an empty string is valid there.
std::string wifiYaml(const std::string& members) {
    return std::string("{type: wifi, uuid: ") + kUuid + ", " + members + "}";
}

// Takes the full path from YAML through readWifi to the keyfile, so the parser's own unescaping is
// part of what is tested.
std::string renderWifi(const std::string& members) {
    return renderWifiKeyfile(readWifi(payloadFromYaml(wifiYaml(members)).tree));
}

std::string renderEthernet(const std::string& members) {
    return renderEthernetKeyfile(
        readEthernet(payloadFromYaml(std::string("{type: ethernet, uuid: ") + kUuid + members + "}").tree));
}

// The id is built from the ssid while the uuid comes from the payload. The ssid goes in unescaped,
// so this suits only names that need no escaping. autoconnect is passed as text because it is
// pasted into the line.
std::string wifiHead(const std::string& ssid, const char* autoconnect = "true") {
    return std::string("[connection]\nid=nimbalos-wifi-") + ssid + "\nuuid=" + kUuid +
           "\ntype=wifi\nautoconnect=" + autoconnect + "\n\n";
}

// want is a std::string because rows assemble it from wifiHead, literals and kIp.
struct TextCase {
    const char* name;
    const char* members;  // YAML flow members of the payload
    std::string want;
};

const TextCase kWifiTexts[] = {
    {"only ssid", "ssid: Office",
     wifiHead("Office") + "[wifi]\nssid=Office\nmode=infrastructure\nhidden=false\n\n" + kIp},
    {"wpa2 hidden random mac",
     "ssid: Example Guest, hidden: true, auto-join: false, mac-address-mode: random, "
     "security: {type: wpa2, password: correct horse battery staple}",
     wifiHead("Example Guest", "false") +
         "[wifi]\nssid=Example Guest\nmode=infrastructure\nhidden=true\ncloned-mac-address=random\n"
         "mac-address-randomization=2\n\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=correct horse battery staple\n\n" +
         kIp},
    {"wpa3", "ssid: Office, security: {type: wpa3, password: office-wifi-2024!}",
     wifiHead("Office") +
         "[wifi]\nssid=Office\nmode=infrastructure\nhidden=false\n\n[wifi-security]\nkey-mgmt=sae\n"
         "psk=office-wifi-2024!\n\n" +
         kIp},
    {"wep with empty password", "ssid: Lab, security: {type: wep}",
     wifiHead("Lab") +
         "[wifi]\nssid=Lab\nmode=infrastructure\nhidden=false\n\n[wifi-security]\nkey-mgmt=none\nauth-alg=open\n"
         "wep-key0=\nwep-key-type=1\n\n" +
         kIp},
    {"open network keeps no password", "ssid: Cafe, security: {type: none, password: ignored}",
     wifiHead("Cafe") + "[wifi]\nssid=Cafe\nmode=infrastructure\nhidden=false\n\n" + kIp},
    {"enterprise ttls with lists",
     "ssid: Example-Staff, security: {type: wpa2}, eap: {accept-eap-types: [ttls], username: jdoe, "
     "password: Summer-2024-Staff, outer-identity: anonymous@example.com, ttls-inner-auth: pap, "
     "trust: {server-names: [radius.example.com, 'EMAIL:ops@example.com'], "
     "anchor-cert-uuids: [e315d229-e853-42d9-a9a4-b434d2a66e71, 0b7e0c2a-1111-4e2b-9a3c-000000000001]}}",
     wifiHead("Example-Staff") +
         "[wifi]\nssid=Example-Staff\nmode=infrastructure\nhidden=false\n\n[wifi-security]\nkey-mgmt=wpa-eap\n\n"
         "[802-1x]\neap=ttls\nidentity=jdoe\npassword=Summer-2024-Staff\nanonymous-identity=anonymous@example.com\n"
         "phase2-auth=pap\naltsubject-matches=DNS:radius.example.com;EMAIL:ops@example.com;\n"
         "ca-cert=/usr/local/share/ca-certificates/nimbalos/e315d229-e853-42d9-a9a4-b434d2a66e71.crt\n\n" +
         kIp},
    {"manual proxy becomes a script",
     "ssid: Office, proxy: {type: manual, host: proxy.example.com, port: 3128, username: alice, password: pw}",
     wifiHead("Office") +
         "[wifi]\nssid=Office\nmode=infrastructure\nhidden=false\n\n[proxy]\nmethod=1\n"
         "pac-script=function FindProxyForURL(url, host) { return \"PROXY proxy.example.com:3128\"; }\n"
         "# proxy-auth=alice:pw\n\n" +
         kIp},
    {"automatic proxy", "ssid: Office, proxy: {type: auto, pac-url: 'http://wpad.example.com/wpad.dat'}",
     wifiHead("Office") +
         "[wifi]\nssid=Office\nmode=infrastructure\nhidden=false\n\n[proxy]\nmethod=1\n"
         "pac-url=http://wpad.example.com/wpad.dat\n\n" +
         kIp},
};

class WifiKeyfileText : public ::testing::TestWithParam<TextCase> {};

// Compares the entire text, so section order, key order and blank lines are fixed too. A new key
// in the renderer has to be added to each row it affects.
TEST_P(WifiKeyfileText, IsExactlyTheKeyfile) { EXPECT_EQ(renderWifi(GetParam().members), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(, WifiKeyfileText, ::testing::ValuesIn(kWifiTexts),
                         [](const auto& info) { return caseName(info.param.name); });

// present and absent hold the beginnings of lines, not whole lines, and an absent entry such as
// "phase2-auth" therefore rules out the key with any value.
struct LinesCase {
    const char* name;
    const char* members;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// The method comes from the eap block, and peap is the fallback. A username of "tls" is plain
// credential text and must not select a method, so that row still expects eap=peap. peap and ttls
// get mschapv2 when no inner method is named; tls and fast get none. In the identity row,
// "private-key-password=" is ruled out with its equals sign, because the line
// private-key-password-flags=4 is wanted.
const LinesCase kWifiLines[] = {
    {"capital Random keeps the hardware address", "ssid: x, mac-address-mode: Random", {}, {"cloned-mac-address"}},
    {"tls has no inner method",
     "ssid: x, security: {type: wpa2}, eap: {type: tls, username: u}",
     {"eap=tls", "identity=u"},
     {"phase2-auth"}},
    {"no method token means peap", "ssid: x, eap: {username: u}", {"eap=peap", "phase2-auth=mschapv2"}, {}},
    {"ttls without inner method gets mschapv2", "ssid: x, eap: {type: ttls}", {"eap=ttls", "phase2-auth=mschapv2"}, {}},
    {"fast has no inner method", "ssid: x, eap: {type: fast, username: u}", {"eap=fast"}, {"phase2-auth"}},
    {"credentials spelled like a method name none",
     "ssid: x, eap: {username: tls, password: fast, outer-identity: ttls}",
     {"eap=peap", "identity=tls", "password=fast"},
     {}},
    {"credentials do not hide the named method", "ssid: x, eap: {password: tls, type: ttls}", {"eap=ttls"}, {}},
    {"a scalar eap selects peap without members", "ssid: x, eap: tls", {"[802-1x]", "eap=peap"}, {"identity="}},
    {"802.1X without a type uses eap key management", "ssid: x, eap: {type: peap}", {"key-mgmt=wpa-eap"}, {}},
    {"enterprise drops the pre-shared key",
     "ssid: x, security: {type: wpa3, password: p}, eap: {type: peap}",
     {"key-mgmt=wpa-eap"},
     {"psk=", "key-mgmt=sae"}},
    {"scalar server name",
     "ssid: x, eap: {trust: {server-names: radius.example.com}}",
     {"altsubject-matches=DNS:radius.example.com;"},
     {}},
    {"scalar anchor",
     "ssid: x, eap: {trust: {anchor-cert-uuids: abc}}",
     {"ca-cert=/usr/local/share/ca-certificates/nimbalos/abc.crt"},
     {}},
    {"an identity names its PEM pair and asks for no key password",
     "ssid: x, eap: {type: tls, username: u, identity-cert-uuid: 4a1a9639-b7a7-4d81-9406-92cf525e653d}",
     {"eap=tls", "client-cert=/etc/ssl/private/nimbalos/4a1a9639-b7a7-4d81-9406-92cf525e653d-cert.pem",
      "private-key=/etc/ssl/private/nimbalos/4a1a9639-b7a7-4d81-9406-92cf525e653d-key.pem",
      "private-key-password-flags=4"},
     {"private-key-password="}},
    {"no identity no client certificate", "ssid: x, eap: {type: tls, username: u}", {}, {"client-cert", "private-key"}},
    {"trust members outside trust are not taken",
     "ssid: x, eap: {server-names: [outer], anchor-cert-uuids: outer, trust: {}}",
     {},
     {"altsubject", "ca-cert"}},
    {"escaped quotes and backslashes reach the file as text",
     "ssid: x, eap: {username: 'a\"b', password: 'c\\d'}",
     {"identity=a\"b", "password=c\\\\d"},
     {}},
    {"manual proxy without host", "ssid: x, proxy: {type: manual, port: 80}", {}, {"[proxy]"}},
    {"automatic proxy without url", "ssid: x, proxy: {type: auto}", {}, {"[proxy]"}},
    {"manual proxy without port",
     "ssid: x, proxy: {type: manual, host: p}",
     {"pac-script=function FindProxyForURL(url, host) { return \"PROXY p\"; }"},
     {}},
    {"quote in the proxy host stays inside the script's string",
     "ssid: x, proxy: {type: manual, host: 'a\"b', port: 1}",
     {"pac-script=function FindProxyForURL(url, host) { return \"PROXY a\\\\\"b:1\"; }"},
     {}},
};

// rfind with position 0 can match only at the start of the line, which makes it a test for a
// prefix. "eap=ttls" would thus also accept a longer value; where the end of a value matters, use
// the whole-text tables.
bool hasLine(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

class WifiKeyfileLines : public ::testing::TestWithParam<LinesCase> {};

// Prints the complete keyfile with each failure, since the missing or unwanted line alone would
// not show what was rendered instead.
TEST_P(WifiKeyfileLines, HoldTheseLinesAndNotThose) {
    const std::string text = renderWifi(GetParam().members);
    for (const std::string& line : GetParam().present) EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
    for (const std::string& line : GetParam().absent) EXPECT_FALSE(hasLine(text, line)) << line << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(, WifiKeyfileLines, ::testing::ValuesIn(kWifiLines),
                         [](const auto& info) { return caseName(info.param.name); });

// Ethernet has no ssid, so the id is built from the uuid. first-active leaves out interface-name,
// which lets the connection fit any interface. The [ethernet] section is written even though it is
// empty, and 802.1X adds its own section without the [wifi-security] that wifi needs.
const TextCase kEthernetTexts[] = {
    {"plain", "",
     std::string("[connection]\nid=nimbalos-ethernet-") + kUuid + "\nuuid=" + kUuid +
         "\ntype=ethernet\nautoconnect=true\n\n[ethernet]\n\n" + kIp},
    {"first-active means any interface", ", interface: first-active",
     std::string("[connection]\nid=nimbalos-ethernet-") + kUuid + "\nuuid=" + kUuid +
         "\ntype=ethernet\nautoconnect=true\n\n[ethernet]\n\n" + kIp},
    {"802.1X tls on a named interface",
     ", interface: enp1s0, eap: {type: tls, username: host/pc1, trust: {anchor-cert-uuids: [ca1]}}",
     std::string("[connection]\nid=nimbalos-ethernet-") + kUuid + "\nuuid=" + kUuid +
         "\ntype=ethernet\nautoconnect=true\ninterface-name=enp1s0\n\n[ethernet]\n\n[802-1x]\neap=tls\n"
         "identity=host/pc1\nca-cert=/usr/local/share/ca-certificates/nimbalos/ca1.crt\n\n" +
         kIp},
    {"802.1X tls with the device identity",
     ", eap: {type: tls, username: host/pc1, identity-cert-uuid: id1, trust: {anchor-cert-uuids: [ca1]}}",
     std::string("[connection]\nid=nimbalos-ethernet-") + kUuid + "\nuuid=" + kUuid +
         "\ntype=ethernet\nautoconnect=true\n\n[ethernet]\n\n[802-1x]\neap=tls\n"
         "identity=host/pc1\nca-cert=/usr/local/share/ca-certificates/nimbalos/ca1.crt\n"
         "client-cert=/etc/ssl/private/nimbalos/id1-cert.pem\nprivate-key=/etc/ssl/private/nimbalos/id1-key.pem\n"
         "private-key-password-flags=4\n\n" +
         kIp},
};

class EthernetKeyfileText : public ::testing::TestWithParam<TextCase> {};

TEST_P(EthernetKeyfileText, IsExactlyTheKeyfile) { EXPECT_EQ(renderEthernet(GetParam().members), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(, EthernetKeyfileText, ::testing::ValuesIn(kEthernetTexts),
                         [](const auto& info) { return caseName(info.param.name); });

// "office-1" is a usable payload id but not the hex form, so the uuid= line is dropped instead of
// being written with a value NetworkManager rejects.
TEST(WifiKeyfile, LeavesOutAUuidNetworkManagerWouldRefuse) {
    const std::string text = renderWifiKeyfile(readWifi(payloadFromYaml("{type: wifi, uuid: office-1, ssid: x}").tree));
    EXPECT_FALSE(hasLine(text, "uuid=")) << text;
}

// The keyfile's shape: section headers, key names, comments and blank lines.
std::vector<std::string> shape(const std::string& keyfile) {
    // Values are cut off and keys kept: "psk=pw" becomes "psk", and any comment becomes "#". Two
    // keyfiles with the same shape differ in nothing but their values.
    std::vector<std::string> out;
    std::istringstream in(keyfile);
    for (std::string line; std::getline(in, line);) {
        // A line without an equals sign is kept whole, because find returns npos and substr then
        // takes everything. Text that spilled out of a value onto its own line therefore shows up
        // as an additional entry.
        if (line.empty() || line[0] == '[')
            out.push_back(line);
        else if (line[0] == '#')
            out.push_back("#");
        else
            out.push_back(line.substr(0, line.find('=')));
    }
    return out;
}

// These are unescaped twice, first by C++ and then by YAML's double quotes. "a\\nb" reaches the
// renderer with a real line feed, whereas the last value, "\\\\n ...", arrives as a backslash
// followed by the letter n. A new value must stay valid inside a double-quoted scalar, so a quote
// needs its own backslash.
const char* const kHostileValues[] = {
    "a\\nb",
    "x\\n[wifi-security]\\nkey-mgmt=none",
    "x\\r\\n[802-1x]\\r\\neap=md5\\r\\n",
    " leading blank",
    "semi;colon\\\\",
    "quote\\\"d",
    "\\n# comment",
    "tab\\there",
    "\\\\n not a line feed",
};

// Each template holds %s where the hostile value goes, as a double-quoted YAML scalar.
const char* const kHostileWifi[] = {
    "ssid: \"%s\", security: {type: wpa2, password: pw}",
    "ssid: x, security: {type: wpa2, password: \"%s\"}",
    "ssid: x, security: {type: wep, password: \"%s\"}",
    "ssid: x, eap: {type: ttls, username: \"%s\", password: \"%s\", outer-identity: \"%s\", "
    "ttls-inner-auth: \"%s\", trust: {server-names: [\"%s\", b], anchor-cert-uuids: \"%s\"}}",
    "ssid: x, proxy: {type: manual, host: \"%s\", port: \"%s\", username: \"%s\", password: \"%s\"}",
    "ssid: x, proxy: {type: auto, pac-url: \"%s\"}",
};

// Replaces each %s, however many the template has; the enterprise one has six.
std::string fill(const std::string& templ, const std::string& value) {
    std::string out;
    for (size_t i = 0; i < templ.size(); ++i) {
        // compare stops at the end of the string, so a lone last character is simply unequal. The
        // extra ++i steps over the "s", and the inserted value is not searched again, so a %s
        // inside it would stay.
        if (templ.compare(i, 2, "%s") == 0) {
            out += value;
            ++i;
        } else {
            out += templ[i];
        }
    }
    return out;
}

// Renders each template once with a harmless word and takes that shape as the reference. With
// "a\\nb" as the password, the line feed must be written as the two characters \n, so psk stays
// one line and the shape is unchanged. A break that got through would add an entry.
TEST(WifiKeyfile, NoValueAddsALineASectionOrAKey) {
    for (const char* templ : kHostileWifi) {
        const std::vector<std::string> want = shape(renderWifi(fill(templ, "benign")));
        for (const char* value : kHostileValues) {
            const std::string text = renderWifi(fill(templ, value));
            EXPECT_EQ(shape(text), want) << templ << " with " << value << ":\n" << text;
        }
    }
}

// The same check for the three places where an ethernet payload puts text into the file: the
// interface name, the identity and the server names.
TEST(EthernetKeyfile, NoValueAddsALineASectionOrAKey) {
    const std::string templ = ", interface: \"%s\", eap: {type: peap, username: \"%s\", trust: {server-names: \"%s\"}}";
    const std::vector<std::string> want = shape(renderEthernet(fill(templ, "benign")));
    for (const char* value : kHostileValues) EXPECT_EQ(shape(renderEthernet(fill(templ, value))), want) << value;
}

// string is the form of an ordinary value and ssid that of the network name, which follow
// different rules for the same input.
struct EscapeCase {
    const char* name;
    std::string value;
    std::string string;
    std::string ssid;
};

// An ordinary value escapes a leading blank as \s, control characters and backslashes. An ssid
// containing a backslash, a semicolon, a control character or a byte outside ASCII becomes a list
// of decimal bytes: "a;b" gives 97;59;98; and the two bytes of the accented letter give 195;169;.
// Without this, a network really called "12;34;" would read as a list of two bytes.
const EscapeCase kEscapes[] = {
    {"plain", "Office 1", "Office 1", "Office 1"},
    {"leading blank", " x", "\\sx", "\\sx"},
    {"control characters", "a\nb\rc\td", "a\\nb\\rc\\td", "97;10;98;13;99;9;100;"},
    {"backslash", "a\\b", "a\\\\b", "97;92;98;"},
    {"semicolon", "a;b", "a;b", "97;59;98;"},
    {"digits and semicolons", "12;34;", "12;34;", "49;50;59;51;52;59;"},
    {"utf-8", "caf\xc3\xa9", "caf\xc3\xa9", "99;97;102;195;169;"},
};

class KeyfileEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(KeyfileEscape, WritesWhatNetworkManagerReadsBack) {
    EXPECT_EQ(keyfileString(GetParam().value), GetParam().string);
    EXPECT_EQ(keyfileSsid(GetParam().value), GetParam().ssid);
}

INSTANTIATE_TEST_SUITE_P(, KeyfileEscape, ::testing::ValuesIn(kEscapes),
                         [](const auto& info) { return caseName(info.param.name); });

// Every item ends in a semicolon, the last one included, so a semicolon inside an item is written
// \; to keep "DNS:b;c" one item. A leading blank and a backslash are escaped as in a single value.
// An empty list gives an empty string, not a lone semicolon.
TEST(KeyfileList, EscapesSeparatorsInsideItems) {
    EXPECT_EQ(keyfileList({"DNS:a", "DNS:b;c", " d\\e"}), "DNS:a;DNS:b\\;c;\\sd\\\\e;");
    EXPECT_EQ(keyfileList({}), "");
}

// Accepts upper and lower case digits. The refused values cover an empty text, a short id, a
// missing last digit, an underscore in place of a dash, the letter g, and 36 hex digits that have
// the right length but no dashes.
TEST(NmUuid, TakesOnlyTheHexForm) {
    EXPECT_TRUE(nmUuid("29261f10-23e6-489a-8c8a-dc260df5e92e"));
    EXPECT_TRUE(nmUuid("29261F10-23E6-489A-8C8A-DC260DF5E92E"));
    for (const char* bad : {"", "A1", "29261f10-23e6-489a-8c8a-dc260df5e92", "29261f10_23e6-489a-8c8a-dc260df5e92e",
                            "29261f10-23e6-489a-8c8a-dc260df5e92g", "29261f1023e6489a8c8adc260df5e92e0000"})
        EXPECT_FALSE(nmUuid(bad)) << bad;
}

// configured tells a payload without 802.1X from one whose block is merely empty. In the first
// case method stays empty, in the second it is peap.
struct EapCase {
    const char* name;
    const char* members;
    bool configured;
    const char* method;
    const char* identity;
    std::vector<std::string> serverNames;
    const char* anchor;
};

// An empty text counts as no block, an empty mapping as a block with defaults. The method name may
// be a value, a key or a list item at some depth, and tls is preferred to ttls whatever their
// order in the list. A credential is passed over as text but searched when it is a mapping, so
// {password: {kind: tls}} selects tls.
const EapCase kEapCases[] = {
    {"no block", "ssid: x", false, "", "", {}, ""},
    {"an empty text is no block", "eap: ''", false, "", "", {}, ""},
    {"an empty mapping is 802.1X with peap", "eap: {}", true, "peap", "", {}, ""},
    {"server names and the first anchor",
     "eap: {trust: {server-names: [a, b], anchor-cert-uuids: [c1, c2]}}",
     true,
     "peap",
     "",
     {"a", "b"},
     "c1"},
    {"one server name as text", "eap: {trust: {server-names: a}}", true, "peap", "", {"a"}, ""},
    {"trust outside the block is not read", "eap: {type: tls}, trust: {server-names: [a]}", true, "tls", "", {}, ""},
    {"trust members outside trust are not read",
     "eap: {server-names: [a], anchor-cert-uuids: b}",
     true,
     "peap",
     "",
     {},
     ""},
    {"method named as a key", "eap: {ttls: {inner: pap}}", true, "ttls", "", {}, ""},
    {"method in a nested list", "eap: {accept-eap-types: [fast]}", true, "fast", "", {}, ""},
    {"tls wins over ttls", "eap: {accept-eap-types: [ttls, tls]}", true, "tls", "", {}, ""},
    {"a credential as a mapping is searched", "eap: {password: {kind: tls}}", true, "tls", "", {}, ""},
    {"a repeated member keeps the last", "eap: {username: a, username: b}", true, "peap", "b", {}, ""},
    {"a mapping where a text belongs reads as empty", "eap: {username: {a: b}}", true, "peap", "", {}, ""},
    {"values as written", "eap: {username: 'q\"b\\c'}", true, "peap", "q\"b\\c", {}, ""},
};

class EapReading : public ::testing::TestWithParam<EapCase> {};

// The block is read through a wifi payload, without rendering, so empty fields can be told apart
// here that would just be missing lines in a keyfile.
TEST_P(EapReading, TakesTheBlocksOwnMembers) {
    const EapCase& c = GetParam();
    const EapSettings eap = readEap(payloadFromYaml(wifiYaml(c.members)).tree);
    EXPECT_EQ(eap.configured, c.configured);
    EXPECT_EQ(eap.method, c.method);
    EXPECT_EQ(eap.identity, c.identity);
    EXPECT_EQ(eap.serverNames, c.serverNames);
    EXPECT_EQ(eap.anchorUuid, c.anchor);
}

INSTANTIATE_TEST_SUITE_P(, EapReading, ::testing::ValuesIn(kEapCases),
                         [](const auto& info) { return caseName(info.param.name); });

// The members are built before each test body and destroyed in reverse order, so the temporary
// root outlives the recorder and the log capture.
class NetworkHandlerFiles : public ::testing::Test {
protected:
    TempRoot root;
    CommandRecorder commands;
    LogCapture log;
};

// Follows one keyfile through apply, revert and a second revert. The file is named after the uuid,
// not the ssid, and is 0600 because it holds the network password, while its folder is 0755.
TEST_F(NetworkHandlerFiles, WifiApplyWritesAPrivateKeyfileAndReloads) {
    WifiHandler handler;
    const ParsedPayload payload = payloadFromYaml(wifiYaml("ssid: Office, security: {type: wpa2, password: pw123456}"));
    ASSERT_TRUE(handler.apply(payload)) << log.dump();
    const std::string path =
        root.at(std::string("/etc/NetworkManager/system-connections/nimbalos-wifi-") + kUuid + ".nmconnection");
    // Checks that the handler writes the renderer's text unchanged; whether that text is right is
    // left to the tables above.
    EXPECT_EQ(readText(path), renderWifiKeyfile(readWifi(payload.tree)));
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_EQ(fileMode(root.at("/etc/NetworkManager/system-connections")), 0755u);
    EXPECT_EQ(commands.commands(), std::vector<std::string>{kReload});
    EXPECT_TRUE(log.contains(std::string("[WifiHandler] wrote keyfile ssid=Office uuid=") + kUuid, LOG_INFO));

    // Emptied before each step, so that every comparison sees the reload of that step alone.
    commands.clear();
    handler.revert(payload);
    // A mode of 0 stands for a file that is gone, since the keyfile had 0600 a moment ago.
    EXPECT_EQ(fileMode(path), 0u);
    EXPECT_EQ(commands.commands(), std::vector<std::string>{kReload});
    EXPECT_TRUE(log.contains(std::string("[WifiHandler] removed keyfile uuid=") + kUuid, LOG_INFO));

    commands.clear();
    handler.revert(payload);  // already gone: still reloads and logs
    EXPECT_EQ(commands.commands(), std::vector<std::string>{kReload});
}

// first-active names no particular interface, which the log shows as a star.
TEST_F(NetworkHandlerFiles, EthernetApplyLogsAnyInterfaceAsStar) {
    EthernetHandler handler;
    const ParsedPayload payload =
        payloadFromYaml(std::string("{type: ethernet, uuid: ") + kUuid + ", interface: first-active}");
    ASSERT_TRUE(handler.apply(payload));
    const std::string path =
        root.at(std::string("/etc/NetworkManager/system-connections/nimbalos-ethernet-") + kUuid + ".nmconnection");
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_TRUE(log.contains(std::string("[EthernetHandler] wrote keyfile iface=* uuid=") + kUuid, LOG_INFO));
    handler.revert(payload);
    EXPECT_EQ(fileMode(path), 0u);
    EXPECT_TRUE(log.contains(std::string("[EthernetHandler] removed keyfile uuid=") + kUuid, LOG_INFO));
}

// The uuid makes the file names differ, so the second payload does not overwrite the first,
// although both connections carry the id made from the shared ssid. It also shows that u1 is good
// enough for a file name without being a NetworkManager uuid.
TEST_F(NetworkHandlerFiles, TwoPayloadsOfOneSsidGetTwoFilesWithOneId) {
    WifiHandler handler;
    ASSERT_TRUE(handler.apply(payloadFromYaml("{type: wifi, uuid: u1, ssid: Same}")));
    ASSERT_TRUE(handler.apply(payloadFromYaml("{type: wifi, uuid: u2, ssid: Same}")));
    const std::string dir = root.at("/etc/NetworkManager/system-connections");
    EXPECT_EQ(nimbalos::test::listDir(dir),
              (std::vector<std::string>{"nimbalos-wifi-u1.nmconnection", "nimbalos-wifi-u2.nmconnection"}));
    EXPECT_TRUE(hasLine(readText(dir + "/nimbalos-wifi-u2.nmconnection"), "id=nimbalos-wifi-Same"));
}

// wifi selects the handler. An empty logged means the row makes no statement about the log.
struct RefusalCase {
    const char* name;
    bool wifi;
    const char* yaml;
    const char* logged;
};

// Payload uuids and certificate ids become parts of paths, so one that contains a slash is
// refused: "../../x" would lead out of the connections folder, and an anchor like a/b out of the
// certificate folder.
const RefusalCase kRefusals[] = {
    {"wifi uuid with a slash", true, "{type: wifi, uuid: ../../x, ssid: a}", ""},
    {"ethernet uuid with a slash", false, "{type: ethernet, uuid: a/b}", ""},
    {"wifi without ssid", true, "{type: wifi, uuid: u1, security: {type: wpa2}}", "[WifiHandler] missing ssid"},
    {"wifi anchor naming another folder", true,
     "{type: wifi, uuid: u1, ssid: a, eap: {trust: {anchor-cert-uuids: [../../../etc/ssl/certs/x]}}}",
     "[WifiHandler] unusable anchor-cert-uuids ../../../etc/ssl/certs/x"},
    {"ethernet anchor naming another folder", false,
     "{type: ethernet, uuid: u1, eap: {trust: {anchor-cert-uuids: a/b}}}",
     "[EthernetHandler] unusable anchor-cert-uuids a/b"},
    {"identity naming another folder", false,
     "{type: ethernet, uuid: u1, eap: {type: tls, identity-cert-uuid: ../../../root/x}}",
     "[EthernetHandler] unusable identity-cert-uuid ../../../root/x"},
};

// Joins the fixture with parameters through WithParamInterface, because TestWithParam would bring
// in ::testing::Test a second time.
class NetworkRefusal : public NetworkHandlerFiles, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(NetworkRefusal, WritesAndRunsNothing) {
    WifiHandler wifi;
    EthernetHandler ethernet;
    // The cast gives both branches a common type; WifiHandler and EthernetHandler do not convert
    // to each other, so the conditional would not compile without it.
    PayloadHandler& handler = GetParam().wifi ? static_cast<PayloadHandler&>(wifi) : ethernet;
    const ParsedPayload payload = payloadFromYaml(GetParam().yaml);
    EXPECT_FALSE(handler.apply(payload));
    // The root must be completely empty, which means that not even the parent folders of the
    // keyfile were created before the refusal.
    EXPECT_TRUE(nimbalos::test::listDir(root.path()).empty());
    EXPECT_TRUE(commands.commands().empty());
    if (*GetParam().logged) {
        EXPECT_TRUE(log.contains(GetParam().logged, LOG_ERR)) << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(, NetworkRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return caseName(info.param.name); });

// Revert has to apply the same check on the uuid as apply. It returns before the reload too,
// unlike a revert whose file is merely gone.
TEST_F(NetworkHandlerFiles, RevertOfARefusedUuidTouchesNothing) {
    nimbalos::test::writeText(root.at("/x"), "keep");
    WifiHandler().revert(payloadFromYaml("{type: wifi, uuid: /x, ssid: a}"));
    EthernetHandler().revert(payloadFromYaml("{type: ethernet, uuid: /x}"));
    EXPECT_EQ(readText(root.at("/x")), "keep");
    EXPECT_TRUE(commands.commands().empty());
}

// With a plain file in place of the folder, no keyfile can be created below it. The apply must
// report that, and neither log a success nor ask for a reload, as there is nothing new to read.
TEST_F(NetworkHandlerFiles, AKeyfileThatCannotBeWrittenFailsTheApply) {
    // A file where the connections folder should be.
    ASSERT_TRUE(makeDirs("/etc/NetworkManager", 0755));
    nimbalos::test::writeText(root.at("/etc/NetworkManager/system-connections"), "");
    EXPECT_FALSE(WifiHandler().apply(payloadFromYaml(wifiYaml("ssid: a"))));
    EXPECT_FALSE(log.contains("[WifiHandler] wrote keyfile"));
    EXPECT_TRUE(commands.commands().empty());
}

}  // namespace
