#include "TestPki.h"

namespace nimbalos::test {
namespace {

const char kMakePki[] =
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
    "-subj '/CN=Test Profile CA' -addext basicConstraints=critical,CA:TRUE "
    "-addext keyUsage=critical,keyCertSign,cRLSign && "
    "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key -out signer.csr "
    "-subj '/CN=Test Profile Signer' && "
    "printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\nextendedKeyUsage=emailProtection\\n' > signer.ext && "
    "openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext "
    "-out signer.pem";

}  // namespace

TestPki::TestPki() {
    mOk = shell("cd '" + mDir.path() + "' && (" + kMakePki + ") >/dev/null 2>&1") == 0;
}

std::vector<uint8_t> TestPki::sign(const std::string& document) const {
    static int counter = 0;
    const std::string base = mDir.path() + "/doc" + std::to_string(++counter);
    writeText(base + ".yml", document);
    const std::string cmd = "openssl cms -sign -binary -md sha256 -nodetach -outform DER -in '" + base +
                            ".yml' -signer '" + mDir.path() + "/signer.pem' -inkey '" + mDir.path() +
                            "/signer.key' -out '" + base + ".der' 2>/dev/null";
    if (shell(cmd) != 0) return {};
    const std::string der = readText(base + ".der");
    return {der.begin(), der.end()};
}

}  // namespace nimbalos::test
