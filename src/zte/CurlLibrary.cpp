/*
 * Opens libcurl at run time and fills a table of function pointers that callers use in place of
 * linked symbols. load() hands the table out once every pointer is resolved and the global
 * initialisation has succeeded; otherwise the caller gets null. The destructor undoes as much as
 * load() got done.
 */
#include "zte/CurlLibrary.h"

#include <dlfcn.h>

#include "Log.h"

namespace nimbalos::zte {
namespace {

template <class Fn>
bool resolve(void* handle, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(dlsym(handle, name));
    if (out != nullptr) return true;
    logMsg(LOG_ERR, "[ZTE] cannot load libcurl: it lacks %s", name);
    return false;
}

}  // namespace

std::unique_ptr<CurlLibrary> CurlLibrary::load(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        logMsg(LOG_ERR, "[ZTE] cannot load libcurl: %s", why ? why : soname);
        return nullptr;
    }
    // From here the object owns the handle, so an early return below also closes the library.
    std::unique_ptr<CurlLibrary> lib(new CurlLibrary(handle));
    if (!resolve(handle, "curl_global_init", lib->globalInit) ||
        !resolve(handle, "curl_global_cleanup", lib->globalCleanup) ||
        !resolve(handle, "curl_easy_init", lib->easyInit) || !resolve(handle, "curl_easy_cleanup", lib->easyCleanup) ||
        !resolve(handle, "curl_easy_setopt", lib->easySetopt) ||
        !resolve(handle, "curl_easy_perform", lib->easyPerform) ||
        !resolve(handle, "curl_easy_getinfo", lib->easyGetinfo) ||
        !resolve(handle, "curl_easy_strerror", lib->easyStrerror) ||
        !resolve(handle, "curl_easy_header", lib->easyHeader) ||
        !resolve(handle, "curl_slist_append", lib->slistAppend) ||
        !resolve(handle, "curl_slist_free_all", lib->slistFreeAll))
        return nullptr;
    if (lib->globalInit(CURL_GLOBAL_ALL) != CURLE_OK) {
        logMsg(LOG_ERR, "[ZTE] cannot load libcurl: its global initialisation failed");
        return nullptr;
    }
    lib->mInitialised = true;
    return lib;
}

CurlLibrary::~CurlLibrary() {
    // After a load that failed half way there is no global state to end, and globalCleanup may
    // still be null. The cleanup has to come before dlclose, which may unmap its code.
    if (mInitialised) globalCleanup();
    dlclose(mHandle);
}

}  // namespace nimbalos::zte
