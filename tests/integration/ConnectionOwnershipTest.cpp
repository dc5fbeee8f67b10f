// Two profiles carrying a Wi-Fi payload with the same uuid, against the real
// NetworkManager: it sees one connection all along, with the content of the
// newest profile that still wants it, until the last one leaves.
#include <gtest/gtest.h>

#include <string>

#include "ConsumerSupport.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

const char kWifiUuid[] = "3b0e9c52-8a7e-4f51-9d7c-0c6f1e2a4b11";

std::string wifiProfile(const std::string& uuid, const std::string& ssid) {
    return profileYaml(uuid, {{"wifi", kWifiUuid,
                               "    ssid: " + ssid + "\n    security:\n      type: wpa2\n      password: \"pass-" +
                                   ssid + "\"\n"}});
}

// How many connections NetworkManager holds under the payload's uuid.
int connectionsWithTheUuid() {
    std::string out;
    capture("nmcli -g UUID connection show", out);
    int n = 0;
    for (size_t at = out.find(kWifiUuid); at != std::string::npos; at = out.find(kWifiUuid, at + 1)) ++n;
    return n;
}

std::string ssid() { return nmcliValue(std::string("uuid ") + kWifiUuid, "802-11-wireless.ssid"); }

class ConnectionOwnership : public DaemonTest {};

TEST_F(ConnectionOwnership, RemovingOneOfTwoProfilesKeepsTheSharedConnection) {
    install(toBytes(wifiProfile("first", "Net-First")));
    install(toBytes(wifiProfile("second", "Net-Second")));
    EXPECT_EQ(connectionsWithTheUuid(), 1);
    EXPECT_EQ(ssid(), "Net-Second");

    ASSERT_TRUE(remove("second").ok);
    EXPECT_EQ(connectionsWithTheUuid(), 1);
    EXPECT_EQ(ssid(), "Net-First");

    ASSERT_TRUE(remove("first").ok);
    EXPECT_EQ(connectionsWithTheUuid(), 0);
}

TEST_F(ConnectionOwnership, RemovingTheOlderProfileLeavesTheConnectionUntouched) {
    install(toBytes(wifiProfile("first", "Net-First")));
    install(toBytes(wifiProfile("second", "Net-Second")));
    ASSERT_TRUE(remove("first").ok);
    EXPECT_EQ(connectionsWithTheUuid(), 1);
    EXPECT_EQ(ssid(), "Net-Second");
}

}  // namespace
}  // namespace nimbalos::test
