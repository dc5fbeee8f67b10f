#include "SignatureVerifier.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <set>
#include <sys/stat.h>
#include <time.h>
#include <utility>

#include "Log.h"
#include "RootPath.h"
#include "base/Handles.h"

namespace nimbalos::profile {
namespace {

// DER of 1.2.840.113549.1.7.2 (signed-data) with its tag and length.
constexpr uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
// The content-type OID of a DER ContentInfo sits right after the outer
// SEQUENCE header, which is at most a few bytes long.
constexpr size_t kOidSearchStart = 2;
constexpr size_t kOidSearchEnd = 32;

// What a trust file or folder was when the store was made from it; any
// change of its content changes one of these.
struct FileStamp {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const FileStamp& o) const {
        return path == o.path && present == o.present && dev == o.dev && ino == o.ino && mode == o.mode &&
               size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileStamp stampOf(const std::string& path) {
    FileStamp s;
    s.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mode = st.st_mode;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

bool unchanged(const std::vector<FileStamp>& stamps) {
    return std::all_of(stamps.begin(), stamps.end(), [](const FileStamp& s) { return stampOf(s.path) == s; });
}

// A file changed within this window may change again without a visible
// stamp change (timestamps are only as fine as the file system keeps them),
// so a store made from it is not kept.
constexpr time_t kSettleSeconds = 1;

bool settled(const std::vector<FileStamp>& stamps) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::none_of(stamps.begin(), stamps.end(), [&](const FileStamp& s) {
        return s.present && (s.ctime.tv_sec > now.tv_sec - kSettleSeconds ||
                             (s.ctime.tv_sec == now.tv_sec - kSettleSeconds && s.ctime.tv_nsec >= now.tv_nsec));
    });
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The CA store rebuild takes every ".crt" file below its folder, following
// symbolic links; a few levels cover every layout the handlers use.
constexpr int kInstalledCaDepth = 4;

// Stamps `dir` and what is below it, and names the CA files found there.
void stampInstalledCas(FileStamp dir, int depth, std::vector<FileStamp>& stamps, std::vector<std::string>& caFiles) {
    const std::string path = dir.path;
    const bool folder = dir.present && S_ISDIR(dir.mode);
    stamps.push_back(std::move(dir));
    if (!folder || depth == 0) return;
    const OwnedDir entries(::opendir(path.c_str()));
    if (!entries) return;
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        FileStamp s = stampOf(path + "/" + name);
        if (s.present && S_ISDIR(s.mode)) {
            stampInstalledCas(std::move(s), depth - 1, stamps, caFiles);
        } else if (s.present && S_ISREG(s.mode) && endsWith(name, ".crt")) {
            caFiles.push_back(s.path);
            stamps.push_back(std::move(s));
        }
    }
}

std::string derOf(X509* cert) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    if (size <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return out;
}

// The DER of every certificate in the files.
std::set<std::string> certificatesIn(const std::vector<std::string>& files) {
    std::set<std::string> out;
    for (const std::string& file : files) {
        OwnedBio in(BIO_new_file(file.c_str(), "r"));
        if (!in) continue;
        while (OwnedX509 cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) out.insert(derOf(cert.get()));
    }
    return out;
}

// Adds what the bundle holds, but for the certificates in `leftOut`. A
// bundle that does not load adds nothing, as OpenSSL's own loader does.
void addBundle(X509_STORE* store, const std::string& bundle, const std::set<std::string>& leftOut) {
    OwnedBio in(BIO_new_file(bundle.c_str(), "r"));
    if (!in) return;
    const OwnedX509InfoStack infos(PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
    if (!infos) return;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 && leftOut.count(derOf(info->x509)) == 0) X509_STORE_add_cert(store, info->x509);
        if (info->crl) X509_STORE_add_crl(store, info->crl);
    }
}

// A store with the system bundle, less every CA a profile installed, and,
// when present, the profile CA. Files that are missing or do not load leave
// the store without their certificates.
OwnedX509Store buildTrustStore(const std::string& systemBundle, const FileStamp& profileCa,
                               const std::vector<std::string>& installedCas) {
    OwnedX509Store store(X509_STORE_new());
    if (!store) return nullptr;
    addBundle(store.get(), systemBundle, certificatesIn(installedCas));
    if (profileCa.present) X509_STORE_load_file(store.get(), profileCa.path.c_str());
    ERR_clear_error();
    return store;
}

// Runs one verification pass; on success `out` holds the encapsulated content.
bool verifyPass(CMS_ContentInfo* cms, X509_STORE* store, unsigned int flags, std::vector<uint8_t>& out) {
    OwnedBio content(BIO_new(BIO_s_mem()));
    if (!content || CMS_verify(cms, nullptr, store, nullptr, content.get(), flags) != 1) return false;
    char* data = nullptr;
    const long size = BIO_get_mem_data(content.get(), &data);
    out.assign(data, data + std::max(size, 0L));
    return true;
}

void logQueuedErrors() {
    while (const unsigned long error = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        logMsg(LOG_ERR, "nimbalprofiled: CMS verify: %s", text);
    }
}

}  // namespace

// The store made from the trust files, with what the files were at the time.
class SignatureVerifier::TrustStore {
public:
    TrustStore(std::string systemBundle, std::string profileCa, std::string installedCaDir)
        : mSystemBundle(std::move(systemBundle)), mProfileCa(std::move(profileCa)),
          mInstalledCaDir(std::move(installedCaDir)) {}

    // The store for the files as they are now; null when it cannot be made.
    X509_STORE* current() {
        const std::string bundle = rooted(mSystemBundle), profileCa = rooted(mProfileCa);
        const std::string installedCaDir = rooted(mInstalledCaDir);
        if (mStore && mSettled && mStamps[0].path == bundle && mStamps[1].path == profileCa &&
            mStamps[2].path == installedCaDir && unchanged(mStamps))
            return mStore.get();
        // Stamped before they are read: a change while reading shows at the next call.
        mStamps = {stampOf(bundle), stampOf(profileCa)};
        std::vector<std::string> installedCas;
        stampInstalledCas(stampOf(installedCaDir), kInstalledCaDepth, mStamps, installedCas);
        mSettled = settled(mStamps);
        mStore = buildTrustStore(bundle, mStamps[1], installedCas);
        return mStore.get();
    }

private:
    const std::string mSystemBundle;
    const std::string mProfileCa;
    const std::string mInstalledCaDir;
    // The bundle, the profile CA, then the installed CAs' folders and files.
    std::vector<FileStamp> mStamps;
    bool mSettled = false;
    OwnedX509Store mStore;
};

SignatureVerifier::SignatureVerifier(std::string systemBundle, std::string profileCa, std::string installedCaDir)
    : mTrust(std::make_unique<TrustStore>(std::move(systemBundle), std::move(profileCa), std::move(installedCaDir))) {}

SignatureVerifier::~SignatureVerifier() = default;

bool SignatureVerifier::isCmsWrapped(const std::vector<uint8_t>& data) const {
    if (data.size() < 13 || data[0] != 0x30) return false;
    const auto end = data.begin() + std::min(data.size(), kOidSearchEnd);
    return std::search(data.begin() + kOidSearchStart, end, std::begin(kSignedDataOid), std::end(kSignedDataOid)) !=
           end;
}

SignatureVerifier::VerifyResult SignatureVerifier::verify(const std::vector<uint8_t>& cmsData,
                                                          std::vector<uint8_t>& outPayload) const {
    // Only this call's errors may reach the log.
    ERR_clear_error();
    OwnedCms cms;
    if (cmsData.size() <= INT_MAX) {
        OwnedBio in(BIO_new_mem_buf(cmsData.data(), static_cast<int>(cmsData.size())));
        if (in) cms.reset(d2i_CMS_bio(in.get(), nullptr));
    }
    if (!cms) {
        ERR_clear_error();
        logMsg(LOG_ERR, "nimbalprofiled: failed to parse CMS envelope");
        return VerifyResult::INVALID;
    }
    X509_STORE* const store = mTrust->current();
    if (!store) {
        ERR_clear_error();
        logMsg(LOG_ERR, "nimbalprofiled: failed to build trust store");
        return VerifyResult::INVALID;
    }
    std::vector<uint8_t> content;
    if (verifyPass(cms.get(), store, 0, content)) {
        outPayload = std::move(content);
        return VerifyResult::TRUSTED;
    }
    // Why the signer is not trusted does not matter: the content is still
    // usable when its digest matches a signer carried in the envelope.
    ERR_clear_error();
    if (verifyPass(cms.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_NO_ATTR_VERIFY, content)) {
        outPayload = std::move(content);
        return VerifyResult::UNVERIFIED;
    }
    logQueuedErrors();
    return VerifyResult::INVALID;
}

}  // namespace nimbalos::profile
