/*
 * Applies MDM payloads and checks the cloud-init drop-in they produce, first by parsing the YAML
 * back to JSON and then through cloud-init's own schema check and configuration merge. The fixture
 * keeps one MdmHandler per test, reverts it afterwards and expects the drop-in to be gone, so each
 * test also covers removal.
 */
#include <gtest/gtest.h>

#include <string>

#include "ConsumerSupport.h"
#include "payloads/MdmHandler.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

// cloud-init merges its drop-ins in name order, so the 99 prefix lets these values win over
// lower-numbered files.
const char kDropIn[] = "/etc/cloud/cloud.cfg.d/99-nimbalos-mdm.cfg";

std::string yamlView() { return yamlAsJson(kDropIn); }

class MdmConsumer : public ::testing::Test {
protected:
    void TearDown() override {
        mHandler.revert(payloadFromYaml("{type: mdm, uuid: m}"));
        EXPECT_FALSE(fileExists(kDropIn));
    }

    MdmHandler mHandler;
};

TEST_F(MdmConsumer, DropInReadsBackAsTheEndpointsGiven) {
    ASSERT_TRUE(mHandler.apply(
        payloadFromYaml("{type: mdm, uuid: m, server-url: 'https://mdm.example.com/s?a=1#x', push-topic: '123'}")));
    // The payload has no checkin-url, so the server URL is expected in both places. The push topic
    // 123 must stay a quoted string and not turn into a number.
    EXPECT_EQ(yamlView(),
              "{\"manage_etc_hosts\": false, \"manage_resolv_conf\": false, \"nimbalos_mdm\": {\"checkin_url\": "
              "\"https://mdm.example.com/s?a=1#x\", \"enrolled\": true, \"push_topic\": \"123\", \"server_url\": "
              "\"https://mdm.example.com/s?a=1#x\"}}\n");
}

// Each value stays one string: none adds a key, a document or a command. A
// backslash and a quote reach cloud-init as the document wrote them (a line
// break is refused before anything is written).
TEST_F(MdmConsumer, HostileValuesStayStrings) {
    // After C++ and YAML unescaping, the server URL holds a backslash followed by the letter n,
    // not a line break.
    ASSERT_TRUE(mHandler.apply(payloadFromYaml(
        "{type: mdm, uuid: m, server-url: \"x: y #c\\\\nruncmd: [reboot]\", checkin-url: \"'$(reboot)' `id`; "
        "\\\"q\\\"\", push-topic: \"--- !!python/object:os.system\"}")));
    EXPECT_EQ(yamlView(),
              "{\"manage_etc_hosts\": false, \"manage_resolv_conf\": false, \"nimbalos_mdm\": {\"checkin_url\": "
              "\"'$(reboot)' `id`; \\\"q\\\"\", \"enrolled\": true, \"push_topic\": \"--- "
              "!!python/object:os.system\", \"server_url\": \"x: y #c\\\\nruncmd: [reboot]\"}}\n");
}

TEST_F(MdmConsumer, CloudInitAcceptsAndMergesTheDropIn) {
    // Skipping returns before apply, and TearDown still runs, so revert must also cope with
    // nothing to remove.
    if (shell("command -v cloud-init >/dev/null") != 0) GTEST_SKIP() << "cloud-init is not installed";
    ASSERT_TRUE(mHandler.apply(payloadFromYaml("{type: mdm, uuid: m, server-url: https://mdm.example.com}")));
    std::string out;
    EXPECT_EQ(cloudInitSchema(kDropIn, out), 0) << out;
    // Init merges the whole configuration as at boot, so this shows that the drop-in's values
    // survive next to the system's other files.
    capture(
        "/usr/bin/python3 -c 'from cloudinit import stages\ni = stages.Init()\nc = i.cfg\n"
        "print(c[\"nimbalos_mdm\"][\"server_url\"], c[\"manage_etc_hosts\"], c[\"manage_resolv_conf\"], "
        "i.distro.get_default_user()[\"lock_passwd\"])'",
        out);
    // The default user's password stays locked.
    EXPECT_NE(out.find("https://mdm.example.com False False True"), std::string::npos) << out;
}

}  // namespace
