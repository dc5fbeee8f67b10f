/*
 * Builds profile documents, has them signed, and gives each daemon test a wiped state directory
 * and a newly started daemon. The signing keys live in one object built on first use; SetUp takes
 * the profile CA from it and puts it in place before the daemon starts. Tests then judge the
 * daemon from outside, by its bus replies, a snapshot of its state directory and its log lines
 * since the mark.
 */
#include "ServiceTestFixtures.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace nimbalos::test {
namespace {

// A signer that no CA vouches for, made as sign-profile.sh expects its files.
const char kMakeSelfSigned[] =
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key -out signer.pem "
    "-days 2 -subj '/CN=Self Signed' -addext extendedKeyUsage=emailProtection >/dev/null 2>&1";

// The flag alone is not enough, the sandbox directory must be known too, since SetUp deletes
// system paths on the strength of this answer.
bool insideSandbox() {
    const char* flag = std::getenv("NIMBAL_SANDBOX");
    return flag && std::string(flag) == "1" && !sandboxDir().empty();
}

}  // namespace

std::string profileYaml(const std::string& uuid, const std::vector<PayloadSpec>& payloads, const std::string& removal,
                        const std::string& name) {
    std::string yaml = "id: com.example.test." + uuid + "\nuuid: " + uuid + "\nscope: system\n";
    yaml += "meta:\n  name: " + name + "\n  organization: Example Ltd\n";
    if (!removal.empty()) yaml += "lifecycle:\n  removal: " + removal + "\n";
    yaml += "payloads:\n";
    for (const PayloadSpec& p : payloads) {
        yaml += "  - type: " + p.type + "\n    uuid: " + p.uuid + "\n";
        // Appended as it stands, so it must bring its own indentation and end in a newline;
        // otherwise the next payload's "  - type:" would run on in the same line.
        if (!p.extra.empty()) yaml += p.extra;
    }
    return yaml;
}

Bytes toBytes(const std::string& text) { return {text.begin(), text.end()}; }

Signers& Signers::instance() {
    static Signers signers;
    return signers;
}

// Members are built in declaration order, so mDir exists before mSelfDir is derived from it. A
// failure here is recorded without ending the constructor.
Signers::Signers() : mSelfDir(mDir.path() + "/self") {
    if (!mPki.ok()) ADD_FAILURE() << "the build made no profile CA with examples/signing/make-profile-ca.sh";
    if (shell("mkdir '" + mSelfDir + "' && cd '" + mSelfDir + "' && " + kMakeSelfSigned) != 0)
        ADD_FAILURE() << "openssl could not make the self-signed signer";
}

Bytes Signers::trusted(const std::string& yaml) const {
    Bytes der = mPki.sign(yaml);
    if (der.empty()) ADD_FAILURE() << "sign-profile.sh failed";
    return der;
}

Bytes Signers::untrusted(const std::string& yaml) const {
    Bytes der = signWithShippedScript(mSelfDir, mDir.path(), yaml);
    if (der.empty()) ADD_FAILURE() << "sign-profile.sh failed";
    return der;
}

void Signers::installCa() const {
    std::filesystem::create_directories(std::filesystem::path(kProfileCaPath).parent_path());
    // The CA of the test before is still there, as SetUp does not wipe it; without overwriting,
    // the second test's copy would fail.
    std::filesystem::copy_file(mPki.caFile(), kProfileCaPath, std::filesystem::copy_options::overwrite_existing);
}

StoreSnapshot storeSnapshot() {
    StoreSnapshot snapshot;
    std::error_code ec;
    // Errors end the walk instead of throwing, so a missing state directory gives an empty
    // snapshot. Directories are entered too, which makes a new empty one show up as a difference.
    for (auto it = std::filesystem::recursive_directory_iterator(kStatePath, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        snapshot[it->path().string()] = it->is_regular_file() ? readText(it->path().string()) : "<dir>";
    return snapshot;
}

std::vector<std::string> daemonLines(const SandboxLog& log, const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& m : log.messages("nimbalprofiled"))
        if (m.find(text) != std::string::npos) out.push_back(m);
    return out;
}

void DaemonTest::SetUp() {
    // The state is wiped between tests: only ever inside the sandbox's overlays.
    ASSERT_TRUE(insideSandbox()) << "runs inside nimbal-sandbox only";
    std::filesystem::remove_all(kStatePath);
    std::filesystem::remove_all(kPreinstalledPath);
    std::filesystem::create_directories(kPreinstalledPath);
    Signers::instance().installCa();
    // Marked before the start, so that the daemon's start-up messages belong to this test.
    mLog.mark();
    ASSERT_TRUE(mDaemon.start()) << mLog.dump();
}

// Handlers run system tools (a CA store rebuild runs every update hook on
// the machine, Java's keystore included), which on a loaded machine outlast a
// query's time-out.
constexpr std::chrono::minutes kSystemToolsTimeout{2};

std::string DaemonTest::install(const Bytes& document) {
    BusReply r = mBus.call("InstallProfile", {document}, kSystemToolsTimeout);
    // Does not end the test: after a failed call the result is "", which a caller comparing uuids
    // sees as a mismatch.
    EXPECT_TRUE(r.ok) << r.describe() << "\n" << mLog.dump();
    return r.text();
}

BusReply DaemonTest::remove(const std::string& uuid) { return mBus.call("RemoveProfile", {uuid}, kSystemToolsTimeout); }

void DaemonTest::expectStoreUnchanged(const StoreSnapshot& before) {
    EXPECT_EQ(storeSnapshot(), before);
    EXPECT_TRUE(mDaemon.running());
    EXPECT_TRUE(mBus.call("ListProfiles").ok) << "the daemon stopped answering";
}

std::string testName(const std::string& name) {
    std::string out;
    // GoogleTest wants only letters, digits and underscores in parameter names: "a-b.c" becomes
    // "a_b_c". "a-b" and "a.b" would collide. The cast matters because isalnum is undefined for
    // negative char values.
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

}  // namespace nimbalos::test
