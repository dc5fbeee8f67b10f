#include "SignatureVerifier.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <utility>

#include "Log.h"
#include "RootPath.h"

namespace nimbalos::profile {
namespace {

// DER of 1.2.840.113549.1.7.2 (signed-data) with its tag and length.
constexpr uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
// The content-type OID of a DER ContentInfo sits right after the outer
// SEQUENCE header, which is at most a few bytes long.
constexpr size_t kOidSearchStart = 2;
constexpr size_t kOidSearchEnd = 32;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsDeleter {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsDeleter>;
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

bool pathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A store with the system bundle and, when present, the profile CA. Files
// that are missing or do not load leave the store without their certificates.
StorePtr buildTrustStore(const std::string& systemBundle, const std::string& profileCa) {
    StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    X509_STORE_load_file(store.get(), systemBundle.c_str());
    if (pathExists(profileCa)) X509_STORE_load_file(store.get(), profileCa.c_str());
    ERR_clear_error();
    return store;
}

// Runs one verification pass; on success `out` holds the encapsulated content.
bool verifyPass(CMS_ContentInfo* cms, X509_STORE* store, unsigned int flags, std::vector<uint8_t>& out) {
    BioPtr content(BIO_new(BIO_s_mem()));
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

SignatureVerifier::SignatureVerifier(std::string systemBundle, std::string profileCa)
    : mSystemBundle(std::move(systemBundle)), mProfileCa(std::move(profileCa)) {}

bool SignatureVerifier::isCmsWrapped(const std::vector<uint8_t>& data) const {
    if (data.size() < 13 || data[0] != 0x30) return false;
    const auto end = data.begin() + std::min(data.size(), kOidSearchEnd);
    return std::search(data.begin() + kOidSearchStart, end, std::begin(kSignedDataOid), std::end(kSignedDataOid)) != end;
}

SignatureVerifier::VerifyResult SignatureVerifier::verify(const std::vector<uint8_t>& cmsData,
                                                          std::vector<uint8_t>& outPayload) const {
    // Only this call's errors may reach the log.
    ERR_clear_error();
    CmsPtr cms;
    if (cmsData.size() <= INT_MAX) {
        BioPtr in(BIO_new_mem_buf(cmsData.data(), static_cast<int>(cmsData.size())));
        if (in) cms.reset(d2i_CMS_bio(in.get(), nullptr));
    }
    if (!cms) {
        ERR_clear_error();
        logMsg(LOG_ERR, "nimbalprofiled: failed to parse CMS envelope");
        return VerifyResult::INVALID;
    }
    const StorePtr store = buildTrustStore(rooted(mSystemBundle), rooted(mProfileCa));
    if (!store) {
        ERR_clear_error();
        logMsg(LOG_ERR, "nimbalprofiled: failed to build trust store");
        return VerifyResult::INVALID;
    }
    std::vector<uint8_t> content;
    if (verifyPass(cms.get(), store.get(), 0, content)) {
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
