/*
 * Checks the lookup from payload type names to handler objects. The names fall into a fixed set
 * with handlers of their own and a rest served by StubHandler, and the counts tie the two
 * together: 17 names in the set plus 40 stubs make the 57 registered types. Payloads here carry
 * just a type and a uuid, so handlers run without settings.
 */
#include <gtest/gtest.h>

#include <set>

#include "payloads/PayloadHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Command.h"

using namespace nimbalos;
using namespace nimbalos::profile;

// The daemon's start-up line with the count is checked with the daemon.
TEST(PayloadHandlerRegistry, HoldsFiftySevenTypesWithoutBeingFilledFirst) {
    EXPECT_NE(PayloadHandlerRegistry::get("wifi"), nullptr);
    EXPECT_EQ(PayloadHandlerRegistry::types().size(), 57u);
    EXPECT_EQ(PayloadHandlerRegistry::get("wifi"), PayloadHandlerRegistry::get("wifi"));
}

TEST(PayloadHandlerRegistry, FirstBootAndSetupAssistantAreSeparateObjects) {
    PayloadHandler* a = PayloadHandlerRegistry::get("first-boot");
    PayloadHandler* b = PayloadHandlerRegistry::get("setup-assistant");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // typeid looks at the object behind the pointer, so this shows one class serving both names
    // through two instances; the null checks come first because both pointers are dereferenced.
    EXPECT_EQ(typeid(*a), typeid(*b));
}

TEST(PayloadHandlerRegistry, MatchesTypesExactly) {
    for (const char* type : {"", "WIFI", "wifi ", "Wifi", "first_boot"})
        EXPECT_EQ(PayloadHandlerRegistry::get(type), nullptr) << type;
}

namespace {

// A type that gets a real handler must be added here and the stub count lowered, or the cast to
// StubHandler fails for it.
const std::set<std::string> kImplementedTypes = {
    "wifi", "ethernet",        "vpn",         "cert",       "pkcs12",          "passcode",
    "mdm",  "software-update", "time-server", "proxy-http", "dns-proxy",       "firewall",
    "ldap", "desktop",         "screensaver", "first-boot", "setup-assistant",
};

ParsedPayload emptyPayload(const std::string& type) {
    ParsedPayload p;
    p.type = type;
    p.uuid = "stub-uuid-1";
    return p;
}

}  // namespace

TEST(StubHandler, EveryOtherTypeIsAStubThatAppliesAndRevertsWithALogLine) {
    size_t stubs = 0;
    for (const std::string& type : PayloadHandlerRegistry::types()) {
        if (kImplementedTypes.count(type)) continue;
        SCOPED_TRACE(type);
        PayloadHandler* handler = PayloadHandlerRegistry::get(type);
        ASSERT_NE(dynamic_cast<StubHandler*>(handler), nullptr);
        // A new capture for each type keeps the log to the two lines indexed below.
        nimbalos::test::LogCapture log;
        EXPECT_TRUE(handler->apply(emptyPayload(type)));
        handler->revert(emptyPayload(type));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << log.dump();
        EXPECT_EQ(lines[0], std::make_pair(LOG_INFO, "[StubHandler] apply type=" + type + " uuid=stub-uuid-1"));
        EXPECT_EQ(lines[1], std::make_pair(LOG_INFO, "[StubHandler] revert type=" + type + " uuid=stub-uuid-1"));
        ++stubs;
    }
    EXPECT_EQ(stubs, 40u);
    // Catches a name in the set that is not registered, which the loop above would never meet.
    for (const std::string& type : kImplementedTypes) EXPECT_NE(PayloadHandlerRegistry::get(type), nullptr) << type;
}

TEST(PayloadHandlerRegistry, EveryHandlerSurvivesAnEmptyPayload) {
    nimbalos::test::TempRoot root;
    // Handlers must not reach the host's services from a unit test.
    setCommandRunner(nimbalos::test::statusRunner([](const std::string&) { return 0; }));
    for (const std::string& type : PayloadHandlerRegistry::types()) {
        SCOPED_TRACE(type);
        PayloadHandler* handler = PayloadHandlerRegistry::get(type);
        // The result is ignored, since a handler may refuse a payload without settings; the test
        // needs just that both calls return.
        handler->apply(emptyPayload(type));
        handler->revert(emptyPayload(type));
    }
    setCommandRunner({});
}
