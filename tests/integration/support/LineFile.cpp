/*
 * Reads a growing file from a byte offset on and sleeps on inotify until it changes. Each check
 * reads the file again from the mark and keeps no read position, so the const queries can be
 * repeated and give the earlier lines again. waitFor() is built on waitUntil(), which holds the
 * only wait loop.
 */
#include "LineFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace nimbalos::test {

// Rounds down, so with 0.4 ms left it gives 0 and callers treat the deadline as passed.
int msLeft(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

LineFile::LineFile(std::string path) : mPath(std::move(path)) {
    mInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch attaches to an existing file, so the log has to be there before this object is
    // built.
    if (mInotify >= 0) inotify_add_watch(mInotify, mPath.c_str(), IN_MODIFY);
}

LineFile::~LineFile() {
    if (mInotify >= 0) close(mInotify);
}

void LineFile::mark() {
    struct stat st {};
    mMark = stat(mPath.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

std::vector<std::string> LineFile::lines() const {
    std::ifstream in(mPath, std::ios::binary);
    std::vector<std::string> out;
    if (!in || !in.seekg(static_cast<std::streamoff>(mMark))) return out;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    // A line without its newline is still being written; leave it for later.
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

void LineFile::drainChanges() const {
    // The events' content is dropped, as they only serve to wake poll(); IN_NONBLOCK makes read()
    // fail on an empty queue, which ends the loop.
    char buf[4096];
    while (mInotify >= 0 && read(mInotify, buf, sizeof buf) > 0) {
    }
}

std::optional<std::string> LineFile::waitFor(const std::function<bool(const std::string&)>& match,
                                             Deadline deadline) const {
    std::optional<std::string> found;
    // The predicate sees all lines since the mark after each wake, so `match` may be called
    // repeatedly for the same line.
    waitUntil(
        [&](const std::vector<std::string>& all) {
            for (const auto& line : all)
                if (match(line)) {
                    found = line;
                    return true;
                }
            return false;
        },
        deadline);
    return found;
}

bool LineFile::waitUntil(const std::function<bool(const std::vector<std::string>&)>& done, Deadline deadline) const {
    for (;;) {
        // Drain first, then read: a write after the read wakes the poll below.
        drainChanges();
        if (done(lines())) return true;
        int left = msLeft(deadline);
        if (left == 0) return false;
        pollfd pfd{mInotify, POLLIN, 0};
        if (mInotify < 0 || poll(&pfd, 1, left) < 0) return false;
    }
}

}  // namespace nimbalos::test
