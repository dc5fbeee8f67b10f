#pragma once
// What the daemon's black-box tests share: profile documents, envelopes made
// by the shipped signing scripts, the store as a snapshot, and a fixture that
// gives every test a fresh state and a running daemon.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "IntegrationHarness.h"
#include "TestPki.h"
#include "TestSupport.h"

namespace nimbalos::test {

inline constexpr const char* kErrPrefix = "quabe.nimbalos.Error.";
inline constexpr const char* kProfileCaPath = "/etc/nimbalprofiled/profile_ca.pem";
inline constexpr const char* kPreinstalledPath = "/etc/nimbalprofiled/preinstalled";
inline constexpr const char* kStatePath = "/var/lib/nimbalprofiled";

struct PayloadSpec {
    std::string type;
    std::string uuid;
    std::string extra = {};  // further YAML lines of the payload, indented by four blanks
};

// A profile document; `removal` is its lifecycle.removal ("" leaves the block out).
std::string profileYaml(const std::string& uuid, const std::vector<PayloadSpec>& payloads,
                        const std::string& removal = "", const std::string& name = "Test profile");
Bytes toBytes(const std::string& text);

// The build's profile CA (written to the daemon's trust anchor path) with the
// signer it issued, and a self-signed signer made once per test binary.
class Signers {
public:
    static Signers& instance();
    // An attached DER envelope around `yaml`, by the profile CA's signer or a self-signed one.
    Bytes trusted(const std::string& yaml) const;
    Bytes untrusted(const std::string& yaml) const;
    // Puts the profile CA where the daemon looks for it.
    void installCa() const;

private:
    Signers();
    TestPki mPki;
    TempDir mDir;
    std::string mSelfDir;
};

// Every file under the state directory with its content.
using StoreSnapshot = std::map<std::string, std::string>;
StoreSnapshot storeSnapshot();

// The daemon's own syslog messages (ident nimbalprofiled) since the mark that
// contain `text`, in order.
std::vector<std::string> daemonLines(const SandboxLog& log, const std::string& text);

// A fresh state (no store, no preinstalled profiles, the test CA installed),
// a log mark and a started daemon for every test.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Installs a document and expects success; returns the uuid.
    std::string install(const Bytes& document);
    // Removes a profile whose handlers run system tools, with install's wait.
    BusReply remove(const std::string& uuid);
    void expectStoreUnchanged(const StoreSnapshot& before);

    SandboxLog mLog;
    DaemonHarness mDaemon;
    BusClient mBus;
};

std::string testName(const std::string& name);

}  // namespace nimbalos::test
