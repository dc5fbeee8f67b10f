// Every handler type declares what it writes: a new handler type without a
// row here, or without a target, fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "PayloadTargets.h"
#include "TestSupport.h"
#include "payloads/PayloadHandler.h"

using namespace nimbalos::profile;

namespace {

// For a payload with uuid U.
const std::map<std::string, std::string> kExpectedTargets = {
    {"wifi", "connection:U"},
    {"ethernet", "connection:U"},
    {"vpn", "connection:U"},
    {"cert", "ca-certificate:U"},
    {"pkcs12", "identity:U"},
    {"passcode", "passcode"},
    {"mdm", "mdm"},
    {"software-update", "software-update"},
    {"time-server", "time-server"},
    {"proxy-http", "proxy"},
    {"dns-proxy", "dns-proxy"},
    {"firewall", "firewall"},
    {"ldap", "ldap"},
    {"desktop", "desktop"},
    {"screensaver", "screensaver"},
    {"first-boot", "first-boot"},
    {"setup-assistant", "first-boot"},
};

// A type the registry has no handler for gives a null pointer, and dynamic_cast turns that into
// null again, so it counts as no stub.
bool isStub(const std::string& type) {
    return dynamic_cast<StubHandler*>(PayloadHandlerRegistry::get(type)) != nullptr;
}

class PayloadTargets : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the tests share one filled registry.
    static void SetUpTestSuite() { PayloadHandlerRegistry::registerAll(); }
};

TEST_F(PayloadTargets, EveryHandlerTypeDeclaresItsTarget) {
    for (const std::string& type : PayloadHandlerRegistry::types()) {
        ParsedPayload p;
        p.type = type;
        p.uuid = "U";
        std::string target;
        const bool declared = payloadTarget(p, target);
        // A stub must stay undeclared and needs no row, so the loop moves on before the table is
        // asked.
        if (isStub(type)) {
            EXPECT_FALSE(declared) << type << " is only logged and writes nothing";
            continue;
        }
        // Stops the test here, because at() below would throw for a type without a row.
        ASSERT_TRUE(kExpectedTargets.count(type)) << "handler type " << type << " has no row in this table";
        EXPECT_TRUE(declared) << type;
        EXPECT_EQ(target, kExpectedTargets.at(type)) << type;
    }
}

TEST_F(PayloadTargets, EveryDeclaredTypeHasARealHandler) {
    for (const TypeTarget& t : typeTargets()) {
        EXPECT_NE(PayloadHandlerRegistry::get(t.type), nullptr) << t.type;
        EXPECT_FALSE(isStub(t.type)) << t.type;
    }
    // Catches a row left behind after its type is gone, and a type declared twice: either makes
    // the two counts differ.
    EXPECT_EQ(typeTargets().size(), kExpectedTargets.size());
}

TEST_F(PayloadTargets, UnknownAndCapitalisedTypesWriteNothing) {
    // The match is exact: neither capitals nor the trailing space in "time-server " are forgiven,
    // and an empty type finds nothing.
    for (const char* type : {"WIFI", "no-such-type", "", "time-server "}) {
        ParsedPayload p;
        p.type = type;
        std::string target;
        EXPECT_FALSE(payloadTarget(p, target)) << type;
    }
}

}  // namespace
