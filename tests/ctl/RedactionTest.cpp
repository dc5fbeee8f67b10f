// What the tool masks: the secret members of a GetPayloadsOfType item, and a
// profile's secret values in any printed text, as written and in the forms
// the handlers write them into files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ProfileParser.h"
#include "Redaction.h"

using nimbalos::ctl::SecretMask;
using nlohmann::json;

namespace {

struct PayloadCase {
    const char* name;
    const char* type;
    const char* reply;  // one item as the daemon answers it
    const char* shown;  // the same item as the tool shows it
};

const PayloadCase kPayloadCases[] = {
    {"wifi psk, eap and proxy passwords", "wifi",
     R"({"profileUuid":"p","payloadUuid":"u","ssid":"password","security":{"type":"wpa2","password":"psk"},)"
     R"("eap":{"username":"me","password":"eap","trust":{"server-names":["password"]}},)"
     R"("proxy":{"type":"manual","password":"proxy"}})",
     R"({"profileUuid":"p","payloadUuid":"u","ssid":"password","security":{"type":"wpa2","password":"********"},)"
     R"("eap":{"username":"me","password":"********","trust":{"server-names":["password"]}},)"
     R"("proxy":{"type":"manual","password":"********"}})"},
    {"a member of the name at any depth below the field", "ethernet",
     R"({"eap":{"inner":[{"password":"deep"}],"password":["a","b"]}})",
     R"({"eap":{"inner":[{"password":"********"}],"password":"********"}})"},
    {"a whole top-level field", "ldap", R"({"host":"h","password":{"x":"y"}})",
     R"({"host":"h","password":"********"})"},
    {"vpn shared secret", "vpn", R"({"l2tp":{"server":"s","shared-secret":"k"},"password":"p"})",
     R"({"l2tp":{"server":"s","shared-secret":"********"},"password":"p"})"},
    {"a type without secrets", "cert", R"({"password":"p","data":"d"})", R"({"password":"p","data":"d"})"},
    {"an unknown type", "no-such-type", R"({"password":"p"})", R"({"password":"p"})"},
    {"a field that is not a mapping", "wifi", R"({"security":"password"})", R"({"security":"password"})"},
};

nimbalos::profile::ParsedProfile parsed(const std::string& yaml) {
    nimbalos::profile::ParsedProfile profile;
    EXPECT_TRUE(nimbalos::profile::ProfileParser().parse(std::vector<uint8_t>(yaml.begin(), yaml.end()), profile));
    return profile;
}

const char kSecretsProfile[] =
    "id: a\nuuid: b\npayloads:\n"
    "  - type: wifi\n    uuid: w\n    ssid: Office\n"
    "    security: {type: wpa2, password: \" lead\\\\back\\ttab\"}\n"
    "  - type: proxy-http\n    uuid: p\n    proxy: {type: manual, username: u, password: \"p@ss word;\"}\n"
    "  - type: ldap\n    uuid: l\n    host: h\n    password: bind-pw\n"
    "  - type: cert\n    uuid: c\n    data: cert-data\n";

struct MaskCase {
    const char* name;
    const char* text;
    const char* shown;
};

const MaskCase kMaskCases[] = {
    {"as written", "bindpw bind-pw\n", "bindpw ********\n"},
    {"escaped for a keyfile value", "psk=\\slead\\\\back\\ttab\n", "psk=********\n"},
    {"inside a longer keyfile value", "auth=u: lead\\\\back\\ttab\n", "auth=u:********\n"},
    {"percent-encoded in a URL", "http://u:p%40ss%20word%3B@proxy:3128", "http://u:********@proxy:3128"},
    {"every occurrence", "bind-pw,bind-pw", "********,********"},
    {"other values and non-secret fields stay", "ssid=Office data=cert-data", "ssid=Office data=cert-data"},
};

}  // namespace

TEST(RedactPayload, MasksTheSecretFieldsOfItsType) {
    for (const PayloadCase& c : kPayloadCases) {
        SCOPED_TRACE(c.name);
        json item = json::parse(c.reply);
        nimbalos::ctl::redactPayload(c.type, item);
        EXPECT_EQ(item, json::parse(c.shown));
    }
}

TEST(SecretMask, MasksAProfilesSecretValuesInEveryFormTheyAreWritten) {
    const SecretMask mask(parsed(kSecretsProfile));
    const SecretMask none;
    for (const MaskCase& c : kMaskCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask.apply(c.text), c.shown);
        EXPECT_EQ(none.apply(c.text), c.text);
    }
}
