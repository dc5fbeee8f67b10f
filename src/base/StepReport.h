#pragma once
// What one handler call did, for the payload's status record: each system
// file it wrote with a digest of what it wrote, and why it failed. The file
// writer and the command runner fill it in for the thread that opened it.
#include <string>
#include <vector>

#include "base/Digest.h"

namespace nimbalos {

struct WrittenFile {
    std::string path;  // the system path, as the handler named it
    Sha256 sha256{};   // of the bytes written
    bool operator==(const WrittenFile&) const = default;
};

struct StepReport {
    // One entry per path, the last write's digest.
    std::vector<WrittenFile> written;
    // The first failure's one-line reason; empty when nothing failed. Never
    // holds a secret: callers pass the masked text.
    std::string reason;
};

// While alive, the calling thread's writes and failures go into `report`;
// recordings nest, the innermost one receiving.
class StepRecording {
public:
    explicit StepRecording(StepReport& report);
    ~StepRecording();
    StepRecording(const StepRecording&) = delete;
    StepRecording& operator=(const StepRecording&) = delete;

private:
    StepReport* mOuter;
};

// Notes a file the handler wrote. The daemon's own state (under its state
// directory) is not a system file and is left out.
void noteWritten(const std::string& path, const std::string& content);
// Notes that the step removed a file: a temporary it wrote and took away
// again is nothing that stays to be checked.
void noteRemoved(const std::string& path);
// Notes why the step failed; only the first reason of a step is kept.
void noteFailure(const std::string& reason);

}  // namespace nimbalos
