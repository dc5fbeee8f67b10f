// Real failures on the sandbox's own system: each handler says false and its
// step report names the file or command that failed, never a secret.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CertFixtures.h"
#include "payloads/CertHandlers.h"
#include "ConsumerSupport.h"
#include "payloads/DesktopHandlers.h"
#include "payloads/PayloadHandler.h"
#include "TestSupport.h"
#include "payloads/UpdateHandlers.h"
#include "payloads/VpnHandlers.h"
#include "base/StepReport.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kPassword[] = "s3cr3t-Pa55";
const char kPsk[] = "psk-never-shown";

// Filled by SetUpTestSuite, long after the static case table is built. The table therefore holds
// functions that read this pointer when the test calls them, not finished YAML strings.
CertFixtures* gFixtures = nullptr;

// A folder of the live system made read-only while it lives.
class ReadOnlyFolder {
public:
    // Binding the folder onto itself makes it a mount of its own, which can turn read-only without
    // touching the file system around it. Unlike file modes, this stops root too. The path goes
    // between single quotes, so it must hold none itself.
    explicit ReadOnlyFolder(std::string dir) : mDir(std::move(dir)) {
        mOk = shell("mkdir -p '" + mDir + "' && mount --bind '" + mDir + "' '" + mDir +
                    "' && mount -o remount,bind,ro '" + mDir + "' '" + mDir + "'") == 0;
    }
    ~ReadOnlyFolder() { shell("umount '" + mDir + "'"); }
    // A copy would unmount the same folder a second time.
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool ok() const { return mOk; }

private:
    std::string mDir;
    bool mOk = false;
};

struct OutcomeCase {
    const char* name;
    // Returns a new object that the caller owns; the test puts it straight into a unique_ptr.
    std::function<PayloadHandler*()> handler;
    std::function<std::string()> yaml;
    const char* readOnly;  // a folder made read-only for the step, "" for none
    const char* plant;     // shell that sets up the failure, "" for none
    const char* undo;      // shell that takes it away again
    bool reverting;        // the failing step is the revert of an applied payload
    const char* reason;    // what the reason must begin with
    const char* also;      // and what it must hold further on
};

std::string l2tp() {
    return std::string("{type: vpn, uuid: out-vpn, l2tp: {server: vpn.example.com, username: u, shared-secret: ") +
           kPsk + "}}";
}

// Each reason is pinned up to where the system's own words begin: the CA case stops before the
// number after "exit status ", the dconf case includes its 1. The planted "[broken" is a group
// header without its closing bracket, so dconf cannot parse the file.
const OutcomeCase kCases[] = {
    {"read only folder fails the write", [] { return new SoftwareUpdateHandler; },
     [] { return std::string("{type: software-update, uuid: out-su, automatic: {check: true}}"); },
     "/etc/apt/apt.conf.d", "", "", false,
     "cannot write /etc/apt/apt.conf.d/99-nimbalos-update: ", "Read-only file system"},
    {"a secret's keyfile in a read only folder", [] { return new VpnHandler; }, l2tp,
     "/etc/NetworkManager/system-connections", "mkdir -p /etc/NetworkManager/system-connections", "", false,
     "cannot write /etc/NetworkManager/system-connections/nimbalos-vpn-out-vpn.nmconnection: ", "Read-only file system"},
    {"read only folder fails the revert", [] { return new SoftwareUpdateHandler; },
     [] { return std::string("{type: software-update, uuid: out-su, automatic: {check: true}}"); },
     "/etc/apt/apt.conf.d", "", "", true,
     "cannot remove /etc/apt/apt.conf.d/99-nimbalos-update: ", "Read-only file system"},
    {"the CA store refuses to rebuild", [] { return new CertHandler; },
     [] { return "{type: cert, uuid: out-ca, data: " + base64(gFixtures->caPem()) + "}"; }, "/etc/ssl/certs", "", "",
     false, "update-ca-certificates --fresh: exit status ", "Read-only file system"},
    {"dconf refuses a broken database folder", [] { return new ScreensaverHandler; },
     [] { return std::string("{type: screensaver, uuid: out-ss, idle-seconds: 60}"); }, "",
     "mkdir -p /etc/dconf/db/nimbalos.d && printf '[broken\\n' > /etc/dconf/db/nimbalos.d/zz-broken",
     "rm -f /etc/dconf/db/nimbalos.d/zz-broken", false, "dconf update: exit status 1: ", "failed to update"},
    {"a PKCS#12 with a wrong password", [] { return new Pkcs12Handler; },
     [] {
         // The real password with an x added: it is wrong for the file, yet a search for the real
         // one would also find the text that was given.
         return "{type: pkcs12, uuid: out-p12, password: \"" + std::string(kPassword) +
                "x\", data: " + base64(gFixtures->pkcs12(kPassword, "ident")) + "}";
     },
     "", "", "", false, "cannot open the identity (wrong password or damaged data) uuid=out-p12", ""},
};

class StepOutcome : public ::testing::TestWithParam<OutcomeCase> {
protected:
    static void SetUpTestSuite() { gFixtures = new CertFixtures; }
    static void TearDownTestSuite() {
        delete gFixtures;
        gFixtures = nullptr;
    }
};

TEST_P(StepOutcome, FailsAndNamesTheStepWithoutTheSecret) {
    const OutcomeCase& c = GetParam();
    ASSERT_TRUE(gFixtures->ok());
    std::unique_ptr<PayloadHandler> handler(c.handler());
    const ParsedPayload payload = payloadFromYaml(c.yaml());
    // Without this check a typing error in a case's YAML could pass for the failure the case is
    // after.
    ASSERT_NE(payload.type, "unparsed");
    if (c.reverting) {
        // The apply must succeed while the folder is still writable, so that the revert has a file
        // it then cannot remove.
        ASSERT_TRUE(handler->apply(payload));
    }
    if (*c.plant) {
        ASSERT_EQ(shell(c.plant), 0);
    }
    // Watches from here to the end of the test, so the clean-up revert may not log a secret
    // either.
    LogCapture log;
    StepReport report;
    bool ok = true;
    {
        // Declared before the recording, so it is destroyed after it: the report is closed first,
        // then the folder becomes writable again for the undo and the clean-up below.
        std::unique_ptr<ReadOnlyFolder> frozen;
        if (*c.readOnly) {
            frozen = std::make_unique<ReadOnlyFolder>(c.readOnly);
            ASSERT_TRUE(frozen->ok()) << c.readOnly;
        }
        StepRecording recording(report);
        ok = c.reverting ? handler->revert(payload) : handler->apply(payload);
    }
    if (*c.undo) shell(c.undo);
    // Runs outside the recording, so its steps cannot change the report that is checked next. It
    // comes before the checks so that the system is cleaned up whatever they find.
    handler->revert(payload);
    EXPECT_FALSE(ok);
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(report.reason.rfind(c.reason, 0), 0u) << report.reason;
    EXPECT_NE(report.reason.find(c.also), std::string::npos) << report.reason;
    EXPECT_EQ(report.reason.find('\n'), std::string::npos) << report.reason;
    // Both secrets are sought in every case, also where the payload holds only one of them or
    // neither.
    for (const char* secret : {kPassword, kPsk}) {
        EXPECT_EQ(report.reason.find(secret), std::string::npos) << report.reason;
        EXPECT_FALSE(log.contains(secret)) << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(, StepOutcome, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace
