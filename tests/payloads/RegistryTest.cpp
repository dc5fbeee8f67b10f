#include <gtest/gtest.h>

#include <set>

#include "PayloadHandler.h"
#include "TestSupport.h"

using namespace nimbalos::profile;

TEST(PayloadHandlerRegistry, RegistersFiftySevenTypesAndLogsTheCount) {
    nimbalos::test::LogCapture log;
    PayloadHandlerRegistry::registerAll();
    EXPECT_EQ(PayloadHandlerRegistry::types().size(), 57u);
    EXPECT_TRUE(log.contains("nimbalprofiled: registered 57 payload handlers", LOG_INFO));
    PayloadHandlerRegistry::registerAll();
    EXPECT_EQ(PayloadHandlerRegistry::types().size(), 57u);
}

TEST(PayloadHandlerRegistry, FirstBootAndSetupAssistantAreSeparateObjects) {
    PayloadHandlerRegistry::registerAll();
    PayloadHandler* a = PayloadHandlerRegistry::get("first-boot");
    PayloadHandler* b = PayloadHandlerRegistry::get("setup-assistant");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(typeid(*a), typeid(*b));
}

TEST(PayloadHandlerRegistry, MatchesTypesExactly) {
    PayloadHandlerRegistry::registerAll();
    for (const char* type : {"", "WIFI", "wifi ", "Wifi", "first_boot"}) EXPECT_EQ(PayloadHandlerRegistry::get(type), nullptr) << type;
}
