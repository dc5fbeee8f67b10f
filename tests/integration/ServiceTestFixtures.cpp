#include "ServiceTestFixtures.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace nimbalos::test {
namespace {

// The signer certificates must be fit for S/MIME signing to chain as trusted.
const char kMakeSigners[] = R"(set -e
q() { "$@" >/dev/null 2>&1; }
key() { echo "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key"; }
q openssl req -x509 $(key ca) -out ca.pem -days 2 -subj "/CN=Service Test Profile CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
q openssl req -new $(key signer) -out signer.csr -subj "/CN=Service Test Signer"
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=emailProtection\n' > signer.ext
q openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext -out signer.pem
q openssl req -x509 $(key self) -out self.pem -days 2 -subj "/CN=Self Signed" -addext "extendedKeyUsage=emailProtection"
rm -f ca.key
)";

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
        if (!p.extra.empty()) yaml += p.extra;
    }
    return yaml;
}

Bytes toBytes(const std::string& text) { return {text.begin(), text.end()}; }

Signers& Signers::instance() {
    static Signers signers;
    return signers;
}

Signers::Signers() {
    writeText(mDir.path() + "/make.sh", kMakeSigners);
    if (shell("cd '" + mDir.path() + "' && bash make.sh") != 0) ADD_FAILURE() << "openssl could not make the signers";
}

Bytes Signers::sign(const std::string& yaml, const std::string& who) const {
    const std::string in = mDir.path() + "/in.yml", out = mDir.path() + "/out.der";
    writeText(in, yaml);
    const std::string cmd = "openssl cms -sign -binary -md sha256 -nodetach -outform DER -in '" + in + "' -signer '" +
                            mDir.path() + "/" + who + ".pem' -inkey '" + mDir.path() + "/" + who + ".key' -out '" +
                            out + "'";
    if (shell(cmd) != 0) ADD_FAILURE() << "openssl cms -sign failed";
    return toBytes(readText(out));
}

void Signers::installCa() const {
    std::filesystem::create_directories(std::filesystem::path(kProfileCaPath).parent_path());
    std::filesystem::copy_file(mDir.path() + "/ca.pem", kProfileCaPath,
                               std::filesystem::copy_options::overwrite_existing);
}

StoreSnapshot storeSnapshot() {
    StoreSnapshot snapshot;
    std::error_code ec;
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
    mLog.mark();
    ASSERT_TRUE(mDaemon.start()) << mLog.dump();
}

// Handlers run system tools (a CA store rebuild runs every update hook on
// the machine, Java's keystore included), which on a loaded machine outlast a
// query's time-out.
constexpr std::chrono::minutes kSystemToolsTimeout{2};

std::string DaemonTest::install(const Bytes& document) {
    BusReply r = mBus.call("InstallProfile", {document}, kSystemToolsTimeout);
    EXPECT_TRUE(r.ok) << r.describe() << "\n" << mLog.dump();
    return r.text();
}

BusReply DaemonTest::remove(const std::string& uuid) {
    return mBus.call("RemoveProfile", {uuid}, kSystemToolsTimeout);
}

void DaemonTest::expectStoreUnchanged(const StoreSnapshot& before) {
    EXPECT_EQ(storeSnapshot(), before);
    EXPECT_TRUE(mDaemon.running());
    EXPECT_TRUE(mBus.call("ListProfiles").ok) << "the daemon stopped answering";
}

std::string testName(const std::string& name) {
    std::string out;
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

}  // namespace nimbalos::test
