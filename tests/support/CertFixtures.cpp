/*
 * Runs the openssl command once per fixture to fill a temporary folder with a CA, a second CA, an
 * identity and a server certificate, which the accessors then read from disk. PKCS#12 files are
 * made on request from the identity's key and certificate. Tests should check ok() first, because
 * a failed setup otherwise shows up only as empty results.
 */
#include "CertFixtures.h"

#include <openssl/evp.h>

#include "payloads/PayloadHandlers.h"
#include "base/Command.h"

namespace nimbalos::test {

CertFixtures::CertFixtures() {
    const std::string d = "'" + mDir.path() + "'";
    // Shared start of the three self-signed commands; each adds its own key file, output file and
    // subject.
    const std::string self = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 ";
    // The steps are chained with &&, so one failure ends the run and leaves mOk false. Order
    // matters: the leaf is signed with ca.pem and ca.key, which must exist by then.
    mOk = shell("cd " + d + " && " + self + "-keyout ca.key -out ca.pem -subj '/CN=Nimbal Test Network CA' " +
                "-addext basicConstraints=critical,CA:TRUE 2>/dev/null && " +
                "openssl x509 -in ca.pem -outform DER -out ca.der && " + self +
                "-keyout other.key -out other.pem -subj '/CN=Nimbal Other CA' 2>/dev/null && " + self +
                "-keyout id.key -out id.pem -subj '/CN=nimbal-test-identity' 2>/dev/null && " +
                "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr " +
                "-subj /CN=radius.example.com 2>/dev/null && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key " +
                "-CAcreateserial -days 30 -out leaf.pem 2>/dev/null") == 0;
}

std::vector<uint8_t> CertFixtures::caDer() const {
    const std::string der = readText(mDir.path() + "/ca.der");
    return {der.begin(), der.end()};
}

std::vector<uint8_t> CertFixtures::pkcs12(const std::string& password, const std::string& name) const {
    const std::string pw = mDir.path() + "/p12.pw";
    const std::string out = mDir.path() + "/id.p12";
    // openssl takes the first line of the file as the password, so the newline is not part of it.
    writeText(pw, password + "\n");
    const std::string d = "'" + mDir.path() + "'";
    // The name comes from the test and may hold quotes or blanks, hence shellQuote.
    const std::string friendlyName = name.empty() ? "" : " -name " + shellQuote(name);
    if (shell("cd " + d + " && openssl pkcs12 -export -inkey id.key -in id.pem -out id.p12 -passout file:p12.pw" +
              friendlyName) != 0)
        return {};
    // Each call overwrites id.p12, so the bytes are returned rather than the path.
    const std::string bytes = readText(out);
    return {bytes.begin(), bytes.end()};
}

std::string base64(const std::vector<uint8_t>& data) {
    // Every started group of three bytes gives four characters, and EVP_EncodeBlock adds a NUL: 5
    // bytes need 4 * (7 / 3) + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    // The returned length leaves out the NUL, so 9 shrinks to 8 in that example.
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string base64(const std::string& data) { return base64(std::vector<uint8_t>(data.begin(), data.end())); }

}  // namespace nimbalos::test
