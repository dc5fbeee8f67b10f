// Examples installed through the daemon's bus method reach their real
// consumers, and leave with the profile: the staff Wi-Fi example gives
// NetworkManager an 802.1X network that checks the server against the CA the
// same profile puts into the system store; the firewall example loads its
// nftables table and the password policy is what libpwquality enforces.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ConsumerSupport.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

const char kProfileUuid[] = "f83d5dad-4d06-4fff-94ff-492dd1e0ca33";
const char kWifiUuid[] = "97f46bce-0abf-4068-b2ee-3607e433efe1";
const std::string kCaFile = "/usr/local/share/ca-certificates/nimbalos/e315d229-e853-42d9-a9a4-b434d2a66e71.crt";
const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::string wifiValue(const std::string& property) { return nmcliValue(std::string("uuid ") + kWifiUuid, property); }

class NetworkEndToEnd : public DaemonTest {};

TEST_F(NetworkEndToEnd, StaffWifiReachesNetworkManagerWithItsCaAndLeavesWithTheProfile) {
    const std::string yaml = readText(sourceDir() + "/examples/wifi-enterprise.yml");
    ASSERT_EQ(install(toBytes(yaml)), kProfileUuid);

    EXPECT_EQ(wifiValue("802-11-wireless.ssid"), "Example-Staff");
    EXPECT_EQ(wifiValue("802-11-wireless.hidden"), "yes");
    EXPECT_EQ(wifiValue("802-11-wireless-security.key-mgmt"), "wpa-eap");
    EXPECT_EQ(wifiValue("802-1x.eap"), "ttls");
    EXPECT_EQ(wifiValue("802-1x.identity"), "jdoe");
    EXPECT_EQ(wifiValue("802-1x.anonymous-identity"), "anonymous@example.com");
    EXPECT_EQ(wifiValue("802-1x.phase2-auth"), "mschapv2");
    EXPECT_EQ(wifiValue("802-1x.password"), "Summer-2024-Staff");
    EXPECT_EQ(wifiValue("802-1x.altsubject-matches"), "DNS:radius.example.com");
    EXPECT_EQ(wifiValue("802-1x.ca-cert"), kCaFile);
    const std::string ca = readText(kCaFile);
    ASSERT_NE(ca.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_NE(readText(kBundle).find(ca), std::string::npos);

    BusReply removed = remove(kProfileUuid);
    ASSERT_TRUE(removed.ok) << removed.describe() << "\n" << mLog.dump();
    std::string out;
    EXPECT_NE(capture(std::string("nmcli connection show uuid ") + kWifiUuid, out), 0) << out;
    EXPECT_FALSE(std::filesystem::exists(kCaFile));
    EXPECT_EQ(readText(kBundle).find(ca), std::string::npos);
}

// pwscore's verdict on a password that has all character classes, 10 long.
int pwscoreOfTenCharacters() {
    std::string out;
    return capture("echo 'Xk4#pQ9!zL' | pwscore", out);
}

TEST_F(NetworkEndToEnd, FirewallAndPasswordPolicyTakeEffectAndLeaveWithTheirProfiles) {
    std::string out;
    ASSERT_EQ(pwscoreOfTenCharacters(), 0) << "the stock policy accepts it";
    const std::string firewall = install(toBytes(readText(sourceDir() + "/examples/payloads/firewall.yml")));
    const std::string passcode = install(toBytes(readText(sourceDir() + "/examples/payloads/passcode.yml")));

    EXPECT_EQ(capture("nft list chain inet nimbalos_fw input", out), 0) << out;
    EXPECT_NE(out.find("policy drop;"), std::string::npos) << out;
    EXPECT_NE(pwscoreOfTenCharacters(), 0) << "min-length 12 must refuse it";

    for (const std::string& uuid : {firewall, passcode}) {
        BusReply removed = remove(uuid);
        ASSERT_TRUE(removed.ok) << removed.describe() << "\n" << mLog.dump();
    }
    EXPECT_NE(capture("nft list table inet nimbalos_fw", out), 0) << out;
    EXPECT_EQ(pwscoreOfTenCharacters(), 0);
}

}  // namespace
}  // namespace nimbalos::test
