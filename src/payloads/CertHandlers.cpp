#include "payloads/CertHandlers.h"

#include <memory>
#include <utility>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "payloads/LiveState.h"
#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "SignatureVerifier.h"
#include "base/Command.h"
#include "base/Files.h"
#include "base/Handles.h"
#include "base/StepReport.h"

namespace nimbalos::profile {
namespace {

// The verifier leaves every CA in this folder out of its trust anchors.
const std::string kCaCertDir = kProfileInstalledCaDir;
const std::string kIdentityDir = "/etc/ssl/private/nimbalos";
const std::vector<std::string> kRebuildStore = {"update-ca-certificates", "--fresh"};
const std::string kNssDir = "/etc/pki/nssdb";
const std::string kNssDb = "sql:" + kNssDir;
const char* const kNssFiles[] = {"cert9.db", "key4.db", "pkcs11.txt"};
const std::vector<std::string> kNssTools = {"which", "pk12util", "certutil"};
const char kStateDir[] = "/var/lib/nimbalprofiled";
// Present while the NSS database is one the daemon created: the folders it
// created for it, one a line, so that the last identity's revert takes the
// database away again.
const std::string kNssCreatedRecord = std::string(kStateDir) + "/nssdb-created";

std::string bioText(BIO* bio) {
    char* text = nullptr;
    const long size = BIO_get_mem_data(bio, &text);
    return size > 0 ? std::string(text, static_cast<size_t>(size)) : std::string();
}

bool appendPem(BIO* out, X509* cert) { return PEM_write_bio_X509(out, cert) == 1; }

// Every certificate block of a PEM text; other blocks (a private key) are skipped.
bool readPemCerts(const std::vector<uint8_t>& data, BIO* out) {
    OwnedBio in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!in) return false;
    int count = 0;
    for (;;) {
        OwnedX509 cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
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
    OwnedX509 cert(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    ERR_clear_error();
    return cert && p == data.data() + data.size() && appendPem(out, cert.get());
}

bool isPem(const std::vector<uint8_t>& data) {
    static const std::string kBegin = "-----BEGIN ";
    return std::string(data.begin(), data.end()).find(kBegin) != std::string::npos;
}

// A PKCS#12 file opened with its password.
struct Identity {
    OwnedPkey key;
    OwnedX509 cert;
    OwnedX509Stack chain;
    std::string nickname;  // its friendly name, "" when it has none
};

bool openIdentity(const std::vector<uint8_t>& data, const std::string& password, Identity& identity) {
    const unsigned char* p = data.data();
    OwnedPkcs12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const bool parsed = p12 && PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &chain) == 1;
    OwnedPkey keyOwner(key);
    OwnedX509 certOwner(cert);
    OwnedX509Stack chainOwner(chain);
    const bool usable = parsed && key && cert && X509_check_private_key(cert, key) == 1;
    ERR_clear_error();
    if (!usable) return false;
    int length = 0;
    const unsigned char* alias = X509_alias_get0(cert, &length);
    identity.nickname = alias ? std::string(reinterpret_cast<const char*>(alias), static_cast<size_t>(length)) : "";
    identity.key = std::move(keyOwner);
    identity.cert = std::move(certOwner);
    identity.chain = std::move(chainOwner);
    return true;
}

bool identityPems(const Identity& identity, std::string& certPem, std::string& keyPem) {
    OwnedBio certOut(BIO_new(BIO_s_mem()));
    OwnedBio keyOut(BIO_new(BIO_s_mem()));
    if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), identity.cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyOut.get(), identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    certPem = bioText(certOut.get());
    keyPem = bioText(keyOut.get());
    return true;
}

std::string nicknamePath(const std::string& uuid) { return kIdentityDir + "/" + uuid + ".nss"; }

// A password for the one copy that goes to the NSS tools, so that the
// payload's own password (which may be empty or hold a line break, both of
// which the tools read differently) never reaches them.
bool oneTimePassword(std::string& password) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return false;
    password.clear();
    for (unsigned char c : raw) {
        password += kHex[c >> 4];
        password += kHex[c & 0xf];
    }
    return true;
}

// The identity sealed again under `password`, named `nickname` for NSS.
bool resealIdentity(const Identity& identity, const std::string& nickname, const std::string& password,
                    std::string& sealed) {
    OwnedPkcs12 p12(PKCS12_create(password.c_str(), nickname.c_str(), identity.key.get(), identity.cert.get(),
                                  identity.chain.get(), 0, 0, 0, 0, 0));
    unsigned char* der = nullptr;
    const int size = p12 ? i2d_PKCS12(p12.get(), &der) : -1;
    ERR_clear_error();
    if (size <= 0) return false;
    sealed.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return true;
}

// True unless the NSS database is known to hold no key and no certificate
// (certutil -L prints four lines of heading before the first entry); without
// the tools nothing is known.
bool nssDbInUse() {
    return !probeCmd(kNssTools) ||
           !probeCmd({"sh", "-c",
                      "! certutil -K -d \"$1\" >/dev/null 2>&1 && ! certutil -L -d \"$1\" | tail -n +5 | grep -q .",
                      "sh", kNssDb});
}

// Takes away the NSS database the daemon created, once it holds nothing.
bool dropCreatedNssDb() {
    std::string created;
    if (!readFile(kNssCreatedRecord, created) || nssDbInUse()) return true;
    bool ok = true;
    for (const char* name : kNssFiles) ok = removeFile(kNssDir + "/" + name) && ok;
    std::vector<std::string> dirs;
    for (size_t begin = 0, end; begin < created.size(); begin = end + 1) {
        end = created.find('\n', begin);
        if (end == std::string::npos) end = created.size();
        if (end > begin) dirs.push_back(created.substr(begin, end - begin));
    }
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) removeDirIfEmpty(*dir);
    return removeFile(kNssCreatedRecord) && ok;
}

// A stock system has no system NSS database; the daemon creates one, without
// a password of its own, and records that it did.
bool ensureNssDb() {
    if (fileExists(kNssDir + "/cert9.db") || fileExists(kNssDir + "/cert8.db")) return true;
    if (!fileExists(kNssCreatedRecord)) {
        std::string created;
        for (const std::string& dir : {std::string("/etc/pki"), kNssDir})
            if (!fileExists(dir)) created += dir + "\n";
        if (!makeDirs(kStateDir, 0755) || !writeFile(kNssCreatedRecord, created, 0600)) return false;
    }
    if (makeDirs(kNssDir, 0755) && runCmd({"certutil", "-N", "-d", kNssDb, "--empty-password"})) return true;
    dropCreatedNssDb();
    return failStep(LOG_ERR, "[Pkcs12Handler] cannot create the NSS database %s", kNssDir.c_str());
}

// Deletes the entry (certificate and key) an earlier apply of `uuid`
// imported, so that a changed identity leaves no stale one behind.
bool forgetNssEntry(const std::string& uuid) {
    std::string nickname;
    if (!readFile(nicknamePath(uuid), nickname)) return true;
    return runCmd({"certutil", "-F", "-d", kNssDb, "-n", nickname}) && removeFile(nicknamePath(uuid));
}

bool importSealed(const std::string& uuid, const std::string& sealed, const std::string& password) {
    const std::string sealedPath = kIdentityDir + "/" + uuid + ".nss.p12";
    // The one-time password goes to pk12util's standard input, never to a
    // file or a command line.
    const bool imported = writeFile(sealedPath, sealed, 0600) &&
                          runCmd(Pkcs12Handler::importCommand(sealedPath), {.input = password, .secrets = {password}});
    return removeFile(sealedPath) && imported;
}

// Adds the identity to the system NSS database where the NSS tools are
// installed; the name it gets there is kept next to the identity for revert.
bool importIntoNss(const std::string& uuid, const Identity& identity) {
    if (!probeCmd(kNssTools)) {
        logMsg(
            LOG_WARNING,
            "[Pkcs12Handler] pk12util not installed (package libnss3-tools): identity not added to the NSS database uuid=%s",
            uuid.c_str());
        return true;
    }
    const std::string nickname =
        identity.nickname.empty() || hasControlChar(identity.nickname) ? "nimbalos-" + uuid : identity.nickname;
    std::string password;
    std::string sealed;
    if (!ensureNssDb()) return false;
    if (!forgetNssEntry(uuid) || !oneTimePassword(password) || !resealIdentity(identity, nickname, password, sealed) ||
        !importSealed(uuid, sealed, password)) {
        dropCreatedNssDb();
        return failStep(LOG_ERR, "[Pkcs12Handler] the NSS database %s refused the identity uuid=%s", kNssDir.c_str(),
                        uuid.c_str());
    }
    return writeFile(nicknamePath(uuid), nickname, 0600);
}

// Only the identity's own entry goes; the database goes too when the
// daemon created it and nothing else is left in it.
bool removeFromNss(const std::string& uuid) {
    bool ok = !fileExists(nicknamePath(uuid)) || !probeCmd(kNssTools) || forgetNssEntry(uuid);
    ok = removeFile(nicknamePath(uuid)) && ok;
    return dropCreatedNssDb() && ok;
}

}  // namespace

std::string caCertPath(const std::string& uuid) { return kCaCertDir + "/" + uuid + ".crt"; }
std::string identityCertPath(const std::string& uuid) { return kIdentityDir + "/" + uuid + "-cert.pem"; }
std::string identityKeyPath(const std::string& uuid) { return kIdentityDir + "/" + uuid + "-key.pem"; }

bool renderCaCertPem(const std::vector<uint8_t>& data, std::string& pem) {
    OwnedBio out(BIO_new(BIO_s_mem()));
    if (!out || data.empty()) return false;
    if (!(isPem(data) ? readPemCerts(data, out.get()) : readDerCert(data, out.get()))) return false;
    pem = bioText(out.get());
    return true;
}

bool CertHandler::apply(const ParsedPayload& payload) {
    const std::string data = scalarOf(payload.tree, "data");
    if (data.empty()) return failStep(LOG_ERR, "[CertHandler] no data");
    const std::vector<uint8_t> bytes = b64decode(data);
    if (bytes.empty()) return failStep(LOG_ERR, "[CertHandler] bad base64");
    if (!uuidUsable(payload.uuid)) return false;
    // One damaged block in the CA bundle makes OpenSSL refuse the whole
    // bundle, and a DER file would be skipped: only certificates go in, as PEM.
    std::string pem;
    if (!renderCaCertPem(bytes, pem))
        return failStep(LOG_ERR, "[CertHandler] data holds no usable certificate uuid=%s", payload.uuid.c_str());
    if (!makeDirs(kCaCertDir, 0755) || !writeFile(caCertPath(payload.uuid), pem, 0644)) return false;
    const bool rebuilt = runCmd(kRebuildStore);
    logMsg(LOG_INFO, "[CertHandler] installed CA cert uuid=%s", payload.uuid.c_str());
    return rebuilt ||
           failStep(
               LOG_ERR,
               "[CertHandler] the CA store was not rebuilt: update-ca-certificates failed or is missing (package ca-certificates)");
}

bool CertHandler::revert(const ParsedPayload& payload) {
    if (!uuidUsable(payload.uuid)) return true;
    if (!removeFile(caCertPath(payload.uuid))) return false;
    removeDirIfEmpty(kCaCertDir);
    return runCmd(kRebuildStore);
}

std::string Pkcs12Handler::identityPath(const ParsedPayload& payload) const {
    return kIdentityDir + "/" + payload.uuid + ".p12";
}

std::vector<std::string> Pkcs12Handler::importCommand(const std::string& p12Path) {
    return {"pk12util", "-i", p12Path, "-d", kNssDb, "-w", "/dev/stdin"};
}

// The certificate and key also go out as PEM: NetworkManager's 802.1X reads
// those files, and no consumer of a stock system reads the NSS database for it.
bool Pkcs12Handler::apply(const ParsedPayload& payload) {
    const std::string data = scalarOf(payload.tree, "data");
    const std::string password = scalarOf(payload.tree, "password");
    if (data.empty()) return failStep(LOG_ERR, "[Pkcs12Handler] no data");
    const std::vector<uint8_t> bytes = b64decode(data);
    // Refused without a log line, as it always was; the step still says why.
    if (bytes.empty()) {
        noteFailure("data is not Base64");
        return false;
    }
    if (!uuidUsable(payload.uuid)) return false;
    Identity identity;
    std::string certPem;
    std::string keyPem;
    if (!openIdentity(bytes, password, identity) || !identityPems(identity, certPem, keyPem))
        return failStep(LOG_ERR, "[Pkcs12Handler] cannot open the identity (wrong password or damaged data) uuid=%s",
                        payload.uuid.c_str());
    if (!makeDirs(kIdentityDir, 0700) ||
        !writeFile(identityPath(payload), std::string(bytes.begin(), bytes.end()), 0600) ||
        !writeFile(identityCertPath(payload.uuid), certPem, 0600) ||
        !writeFile(identityKeyPath(payload.uuid), keyPem, 0600) || !importIntoNss(payload.uuid, identity))
        return false;
    logMsg(LOG_INFO, "[Pkcs12Handler] installed identity cert uuid=%s", payload.uuid.c_str());
    return true;
}

bool Pkcs12Handler::revert(const ParsedPayload& payload) {
    if (!uuidUsable(payload.uuid)) return true;
    bool ok = removeFromNss(payload.uuid);
    for (const std::string& path :
         {identityPath(payload), identityCertPath(payload.uuid), identityKeyPath(payload.uuid)})
        ok = removeFile(path) && ok;
    removeDirIfEmpty(kIdentityDir);
    return ok;
}

bool CertHandler::verify(const ParsedPayload& payload, std::string& reason) {
    if (!uuidUsable(payload.uuid)) return true;
    std::string pem;
    if (readFile(caCertPath(payload.uuid), pem) && caBundleHolds(pem)) return true;
    reason = "the CA " + caCertPath(payload.uuid) + " is not in the system bundle /etc/ssl/certs/ca-certificates.crt";
    return false;
}

}  // namespace nimbalos::profile
