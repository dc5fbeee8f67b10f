#include "CertHandlers.h"

#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Log.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {
namespace {

const std::string kCaCertDir = "/usr/local/share/ca-certificates/nimbalos";
const std::string kIdentityDir = "/etc/ssl/private/nimbalos";
const char kRebuildStore[] = "update-ca-certificates --fresh 2>/dev/null";

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool appendPem(BIO* out, X509* cert) { return PEM_write_bio_X509(out, cert) == 1; }

// Every certificate block of a PEM text; other blocks (a private key) are skipped.
bool readPemCerts(const std::vector<uint8_t>& data, BIO* out) {
    BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!in) return false;
    int count = 0;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        if (!appendPem(out, cert.get())) return false;
        ++count;
    }
    const unsigned long err = ERR_peek_last_error();
    const bool ended = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return ended && count > 0;
}

bool readDerCert(const std::vector<uint8_t>& data, BIO* out) {
    const unsigned char* p = data.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    ERR_clear_error();
    return cert && p == data.data() + data.size() && appendPem(out, cert.get());
}

bool isPem(const std::vector<uint8_t>& data) {
    static const std::string kBegin = "-----BEGIN ";
    return std::string(data.begin(), data.end()).find(kBegin) != std::string::npos;
}

bool lineBreakIn(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// NSS reads the password file up to its first line break, and refuses an
// empty file, so an empty password goes as the empty word instead.
void importIdentity(const std::string& p12Path, const std::string& password, const std::string& uuid) {
    if (lineBreakIn(password)) {
        logMsg(LOG_ERR, "[Pkcs12Handler] password holds a line break, not imported uuid=%s", uuid.c_str());
        return;
    }
    if (password.empty()) {
        runCmd(Pkcs12Handler::importCommand(p12Path, ""));
        return;
    }
    const std::string passwordPath = p12Path + ".pw";
    if (writeFile(passwordPath, password, 0600)) runCmd(Pkcs12Handler::importCommand(p12Path, passwordPath));
    removeFile(passwordPath);
}

}  // namespace

std::string caCertPath(const std::string& uuid) { return kCaCertDir + "/" + uuid + ".crt"; }

bool renderCaCertPem(const std::vector<uint8_t>& data, std::string& pem) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || data.empty()) return false;
    if (!(isPem(data) ? readPemCerts(data, out.get()) : readDerCert(data, out.get()))) return false;
    char* text = nullptr;
    const long size = BIO_get_mem_data(out.get(), &text);
    pem.assign(text, static_cast<size_t>(size));
    return true;
}

bool CertHandler::apply(const ParsedPayload& payload) {
    const std::string data = field(payload, "data", "");
    if (data.empty()) {
        logMsg(LOG_ERR, "[CertHandler] no data");
        return false;
    }
    const std::vector<uint8_t> bytes = b64decode(data);
    if (bytes.empty()) {
        logMsg(LOG_ERR, "[CertHandler] bad base64");
        return false;
    }
    if (!uuidUsable(payload.uuid)) return false;
    // One damaged block in the CA bundle makes OpenSSL refuse the whole
    // bundle, and a DER file would be skipped: only certificates go in, as PEM.
    std::string pem;
    if (!renderCaCertPem(bytes, pem)) {
        logMsg(LOG_ERR, "[CertHandler] data holds no usable certificate uuid=%s", payload.uuid.c_str());
        return false;
    }
    makeDirs(kCaCertDir, 0755);
    if (!writeFile(caCertPath(payload.uuid), pem, 0644)) return false;
    const bool rebuilt = runCmd(kRebuildStore);
    logMsg(LOG_INFO, "[CertHandler] installed CA cert uuid=%s", payload.uuid.c_str());
    return rebuilt;
}

void CertHandler::revert(const ParsedPayload& payload) {
    if (!uuidUsable(payload.uuid)) return;
    removeFile(caCertPath(payload.uuid));
    runCmd(kRebuildStore);
}

std::string Pkcs12Handler::identityPath(const ParsedPayload& payload) const {
    return kIdentityDir + "/" + payload.uuid + ".p12";
}

std::string Pkcs12Handler::importCommand(const std::string& p12Path, const std::string& passwordPath) {
    const std::string password = passwordPath.empty() ? "-W ''" : "-w " + shellQuote(passwordPath);
    return "which pk12util >/dev/null 2>&1 && pk12util -i " + shellQuote(p12Path) + " -d /etc/pki/nssdb " +
           password + " 2>/dev/null";
}

bool Pkcs12Handler::apply(const ParsedPayload& payload) {
    const std::string data = field(payload, "data", "");
    const std::string password = fieldText(payload, "password", "");
    if (data.empty()) {
        logMsg(LOG_ERR, "[Pkcs12Handler] no data");
        return false;
    }
    const std::vector<uint8_t> bytes = b64decode(data);
    if (bytes.empty() || !uuidUsable(payload.uuid)) return false;
    makeDirs(kIdentityDir, 0700);
    const std::string path = identityPath(payload);
    if (!writeFile(path, std::string(bytes.begin(), bytes.end()), 0600)) return false;
    importIdentity(path, password, payload.uuid);
    logMsg(LOG_INFO, "[Pkcs12Handler] installed identity cert uuid=%s", payload.uuid.c_str());
    return true;
}

void Pkcs12Handler::revert(const ParsedPayload& payload) {
    if (uuidUsable(payload.uuid)) removeFile(identityPath(payload));
}

}  // namespace nimbalos::profile
