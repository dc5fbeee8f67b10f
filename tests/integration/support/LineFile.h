#pragma once
// A log file that another process appends whole lines to (the sandbox's
// listeners), read from a mark on and waited on through inotify.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbalos::test {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

inline Deadline deadlineIn(std::chrono::milliseconds timeout) { return std::chrono::steady_clock::now() + timeout; }

// Milliseconds left until `deadline`, never negative; for poll().
int msLeft(Deadline deadline);

class LineFile {
public:
    explicit LineFile(std::string path);
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    const std::string& path() const { return mPath; }
    // Later reads and waits see only lines appended after this call.
    void mark();
    // Complete lines appended since the mark.
    std::vector<std::string> lines() const;
    // Waits until a line since the mark satisfies `match`, or `deadline` passes.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& match, Deadline deadline) const;
    // Waits until the lines since the mark, taken together, satisfy `done`.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done, Deadline deadline) const;
    // The inotify descriptor that becomes readable when the file grows, for
    // callers that wait on it together with something else.
    int changeFd() const { return mInotify; }
    void drainChanges() const;

private:
    std::string mPath;
    std::size_t mMark = 0;
    int mInotify = -1;
};

}  // namespace nimbalos::test
