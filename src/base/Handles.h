#pragma once
// Owning handles for the C resources the system uses: one deleter template,
// one alias per resource, so no path can leak or double-free one.
#include <dirent.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace nimbalos {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

inline void freeX509Stack(STACK_OF(X509) * chain) { sk_X509_pop_free(chain, X509_free); }
inline void freeX509InfoStack(STACK_OF(X509_INFO) * infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }

using OwnedBio = Owned<BIO, BIO_free>;
using OwnedX509 = Owned<X509, X509_free>;
using OwnedX509Store = Owned<X509_STORE, X509_STORE_free>;
using OwnedX509Stack = Owned<STACK_OF(X509), freeX509Stack>;
using OwnedX509InfoStack = Owned<STACK_OF(X509_INFO), freeX509InfoStack>;
using OwnedPkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedCms = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using OwnedPkcs12 = Owned<PKCS12, PKCS12_free>;
using OwnedDir = Owned<DIR, ::closedir>;

}  // namespace nimbalos
