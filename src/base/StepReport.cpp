#include "base/StepReport.h"

#include <openssl/evp.h>

namespace nimbalos {
namespace {

constexpr const char* kOwnStateDir = "/var/lib/nimbalprofiled/";

thread_local StepReport* tCurrent = nullptr;

}  // namespace

StepRecording::StepRecording(StepReport& report) : mOuter(tCurrent) { tCurrent = &report; }

StepRecording::~StepRecording() { tCurrent = mOuter; }

std::string sha256Hex(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

void noteWritten(const std::string& path, const std::string& content) {
    if (tCurrent == nullptr || path.rfind(kOwnStateDir, 0) == 0) return;
    const std::string digest = sha256Hex(content);
    for (WrittenFile& file : tCurrent->written) {
        if (file.path != path) continue;
        file.sha256 = digest;
        return;
    }
    tCurrent->written.push_back({path, digest});
}

void noteRemoved(const std::string& path) {
    if (tCurrent == nullptr) return;
    std::erase_if(tCurrent->written, [&](const WrittenFile& file) { return file.path == path; });
}

void noteFailure(const std::string& reason) {
    if (tCurrent != nullptr && tCurrent->reason.empty()) tCurrent->reason = reason.empty() ? "failed" : reason;
}

}  // namespace nimbalos
