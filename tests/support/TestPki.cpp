/*
 * Supplies a signing CA, either the one prepared by the build or a fresh one made by an embedded
 * shell script, and signs documents with it. Both kinds end up as a directory with the same file
 * names, so signing works alike for either and goes through the shipped script.
 */
#include "TestPki.h"

namespace nimbalos::test {
namespace {

// Leaves the files make-profile-ca.sh leaves, for a CA named $1.
const char kMakeOtherPki[] = R"(set -e
key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $key -keyout profile-ca.key -out profile-ca.pem -days 2 -subj "/CN=$1" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -new $key -keyout signer.key -out signer.csr -subj "/CN=$1 Signer"
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=emailProtection\n' >signer.ext
openssl x509 -req -in signer.csr -CA profile-ca.pem -CAkey profile-ca.key -CAcreateserial -days 2 \
  -extfile signer.ext -out signer.pem
)";

// Fits only text without a single quote, which would end the quoting early.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// The directory is fixed at compile time. Nothing is created here; ok() just tells whether the CA
// certificate and the signer's key are there and not empty.
TestPki::TestPki() : mSignerDir(NIMBAL_TEST_SIGNING_DIR) {
    mOk = !readText(caFile()).empty() && !readText(mSignerDir + "/signer.key").empty();
}

// The script lies one level above the new pki directory, hence ../make.sh. Its set -e turns any
// failed step into a non-zero status, which leaves mOk false.
TestPki::TestPki(const std::string& caName) : mSignerDir(mDir.path() + "/pki") {
    writeText(mDir.path() + "/make.sh", kMakeOtherPki);
    mOk = shell("mkdir " + quoted(mSignerDir) + " && cd " + quoted(mSignerDir) + " && sh ../make.sh " + quoted(caName) +
                " >/dev/null 2>&1") == 0;
}

std::vector<uint8_t> TestPki::sign(const std::string& document) const {
    return signWithShippedScript(mSignerDir, mDir.path(), document);
}

std::vector<uint8_t> signWithShippedScript(const std::string& signerDir, const std::string& scratchDir,
                                           const std::string& document) {
    // Shared by all callers in the process, so documents signed in the same scratch directory get
    // separate files: doc1.yml and doc1.der, then doc2.yml and doc2.der.
    static int counter = 0;
    const std::string base = scratchDir + "/doc" + std::to_string(++counter);
    writeText(base + ".yml", document);
    // Runs inside the signer's directory, where the script finds its certificate and key.
    if (shell("cd " + quoted(signerDir) + " && sh " + quoted(sourceDir() + "/examples/signing/sign-profile.sh") + " " +
              quoted(base + ".yml") + " " + quoted(base + ".der") + " 2>/dev/null") != 0)
        return {};
    const std::string der = readText(base + ".der");
    return {der.begin(), der.end()};
}

}  // namespace nimbalos::test
