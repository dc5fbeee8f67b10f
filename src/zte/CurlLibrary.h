#pragma once
// libcurl, loaded only while the device has enrollment work to do: the few
// entry points the enrollment client uses, resolved from "libcurl.so.4" when
// an attempt is due and unloaded once enrollment is over, so a device whose
// enrollment is final never maps libcurl and the libraries it pulls in.
#include <curl/curl.h>
#include <memory>

namespace nimbalos::zte {

class CurlLibrary {
public:
    // The soname of libcurl 7 and 8: the ABI these entry points have.
    static constexpr const char* kSoname = "libcurl.so.4";

    // The loaded and globally initialised library; null, with the reason
    // logged, when it is missing or lacks an entry point. Tests name a
    // library that is not there.
    static std::unique_ptr<CurlLibrary> load(const char* soname = kSoname);
    // Ends libcurl's global state and unloads it.
    ~CurlLibrary();
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    CURLcode (*globalInit)(long flags) = nullptr;
    void (*globalCleanup)() = nullptr;
    CURL* (*easyInit)() = nullptr;
    void (*easyCleanup)(CURL* handle) = nullptr;
    CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...) = nullptr;
    CURLcode (*easyPerform)(CURL* handle) = nullptr;
    CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
    const char* (*easyStrerror)(CURLcode code) = nullptr;
    CURLHcode (*easyHeader)(CURL* handle, const char* name, size_t index, unsigned int origin, int request,
                            curl_header** out) = nullptr;
    curl_slist* (*slistAppend)(curl_slist* list, const char* text) = nullptr;
    void (*slistFreeAll)(curl_slist* list) = nullptr;

private:
    explicit CurlLibrary(void* handle) : mHandle(handle) {}

    void* mHandle;
    bool mInitialised = false;
};

}  // namespace nimbalos::zte
