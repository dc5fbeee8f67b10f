// The type table against the registry and against the rules each type is
// known by: which types are limited to one per profile (and in which order
// the parser checks them), which need a trusted signer, what marks a device
// managed or supervised, and which fields are secrets.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "PayloadTypes.h"
#include "ProfilePolicy.h"
#include "payloads/PayloadHandler.h"

using namespace nimbalos::profile;

namespace {

std::vector<std::string> namesWhere(bool (*pick)(const PayloadType&)) {
    std::vector<std::string> out;
    for (const PayloadType& t : payloadTypes())
        if (pick(t)) out.push_back(t.name);
    return out;
}

std::set<std::string> asSet(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

}  // namespace

TEST(PayloadTypes, EveryRowIsRegisteredWithItsKindOfHandlerAndNothingElseIs) {
    std::set<std::string> rows;
    for (const PayloadType& t : payloadTypes()) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(rows.insert(t.name).second) << "two rows";
        PayloadHandler* handler = PayloadHandlerRegistry::get(t.name);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(dynamic_cast<StubHandler*>(handler) != nullptr, t.loggedOnly());
        EXPECT_EQ(findPayloadType(t.name), &t);
        // A type that writes nothing is one that is only logged.
        EXPECT_EQ(t.targetKind == TargetKind::NONE, t.loggedOnly());
        EXPECT_EQ(t.targetName == nullptr, t.loggedOnly());
    }
    const std::vector<std::string> registered = PayloadHandlerRegistry::types();
    EXPECT_EQ(asSet(registered), rows);
    EXPECT_EQ(registered.size(), 57u);
    EXPECT_EQ(namesWhere([](const PayloadType& t) { return !t.loggedOnly(); }).size(), 17u);
    for (const char* unknown : {"", "WIFI", "wifi ", "first_boot"}) EXPECT_EQ(findPayloadType(unknown), nullptr);
}

TEST(PayloadTypes, SingleInstanceTypesStandInTheParsersCheckingOrder) {
    const std::vector<std::string> expected = {"mdm",
                                               "passcode",
                                               "restrictions",
                                               "kiosk",
                                               "asam",
                                               "proxy-http",
                                               "web-filter",
                                               "global-preferences",
                                               "shared-device",
                                               "parental-controls",
                                               "removal-password",
                                               "identification",
                                               "home-screen",
                                               "airplay-security",
                                               "system-policy",
                                               "first-boot",
                                               "setup-assistant"};
    EXPECT_EQ(namesWhere([](const PayloadType& t) { return t.singleInstance; }), expected);
}

TEST(PayloadTypes, RulesOfEachTypeMatchWhatTheyAreKnownBy) {
    struct Rule {
        const char* what;
        bool (*pick)(const PayloadType&);
        std::set<std::string> types;
    };
    const Rule kRules[] = {
        {"needs a trusted signer",
         [](const PayloadType& t) { return t.needsTrustedSigner; },
         {"mdm", "removal-password", "kiosk", "asam"}},
        {"manages the device", [](const PayloadType& t) { return t.role == DeviceRole::MANAGES; }, {"mdm"}},
        {"supervises the device",
         [](const PayloadType& t) { return t.role == DeviceRole::SUPERVISES; },
         {"kiosk", "asam"}},
        {"keeps a field only as a hash",
         [](const PayloadType& t) { return t.hashedField != nullptr; },
         {"removal-password"}},
    };
    for (const Rule& rule : kRules) EXPECT_EQ(asSet(namesWhere(rule.pick)), rule.types) << rule.what;
    for (const PayloadType& t : payloadTypes()) EXPECT_EQ(typeNeedsTrustedSigner(t.name), t.needsTrustedSigner);
    EXPECT_STREQ(findPayloadType("removal-password")->hashedField, "password");
}

TEST(PayloadTypes, SecretFieldsAreTheCredentialsTheHandlersAndTheStoreRead) {
    const std::map<std::string, std::set<std::string>> kSecrets = {
        {"wifi", {"security.password", "eap.password", "proxy.password"}},
        {"ethernet", {"eap.password"}},
        {"vpn", {"l2tp.shared-secret"}},
        {"pkcs12", {"password"}},
        {"proxy-http", {"proxy.password"}},
        {"ldap", {"password"}},
        {"removal-password", {"password"}},
    };
    std::map<std::string, std::set<std::string>> declared;
    for (const PayloadType& t : payloadTypes())
        for (const char* secret : t.secrets) declared[t.name].insert(secret);
    EXPECT_EQ(declared, kSecrets);
    // The hashed field is a secret too: it is never shown.
    for (const PayloadType& t : payloadTypes()) {
        if (t.hashedField != nullptr) {
            EXPECT_TRUE(declared[t.name].count(t.hashedField)) << t.name;
        }
    }
}
