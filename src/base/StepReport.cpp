/*
 * Keeps a per-thread pointer to the report that receives notes; a recording swaps its own report
 * in and restores the outer one when destroyed, so recordings must end innermost first, on the
 * thread that opened them.
 */
#include "base/StepReport.h"

namespace nimbalos {
namespace {

constexpr const char* kOwnStateDir = "/var/lib/nimbalprofiled/";

thread_local StepReport* tCurrent = nullptr;

}  // namespace

StepRecording::StepRecording(StepReport& report) : mOuter(tCurrent) { tCurrent = &report; }

StepRecording::~StepRecording() { tCurrent = mOuter; }

void noteWritten(const std::string& path, const std::string& content) {
    if (tCurrent == nullptr || path.rfind(kOwnStateDir, 0) == 0) return;
    const Sha256 digest = sha256Of(content);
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
    // An empty reason is stored as "failed", because an empty field means no failure and would let
    // a later reason in.
    if (tCurrent != nullptr && tCurrent->reason.empty()) tCurrent->reason = reason.empty() ? "failed" : reason;
}

}  // namespace nimbalos
