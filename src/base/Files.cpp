#include "base/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "RootPath.h"
#include "base/Handles.h"
#include "base/StepReport.h"
#include "base/UniqueFd.h"

namespace nimbalos {
namespace {

// One symbolic link per temporary file that has a name, pointing at it, for
// as long as it has one: a process killed between naming a temporary and
// renaming it leaves the link, and the next start removes both. /run outlives
// the process (and, by the unit, its automatic restart), not the machine.
const char kPendingDir[] = "/run/nimbalprofiled/pending";

// Records that `tmp` is about to get a name; returns the record's path, ""
// when the record could not be made (the write goes on without it).
std::string notePending(const std::string& tmp) {
    static std::atomic<unsigned long> counter{0};
    const std::string dir = rooted(kPendingDir);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    const std::string note = dir + "/" + std::to_string(::getpid()) + "." + std::to_string(++counter);
    return ::symlink(tmp.c_str(), note.c_str()) == 0 ? note : std::string();
}

void dropPending(const std::string& note) {
    if (!note.empty()) ::unlink(note.c_str());
}

bool writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string parentDir(const std::string& path) {
    std::string copy = path;
    return dirname(copy.data());
}

void syncRealDir(const std::string& realPath) {
    const UniqueFd dir(::open(realPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

// Opens the file that becomes `tmp`: an unnamed one in `dir` where the file
// system has them, so that a process killed while writing leaves nothing
// behind; `tmp` itself elsewhere, recorded in `note` first.
int openTemporary(const std::string& dir, const std::string& tmp, mode_t mode, bool& unnamed, std::string& note) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    unnamed = fd >= 0;
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    note = notePending(tmp);
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
}

// Gives a written unnamed file the name `tmp`, in place of a stale one.
bool nameTemporary(int fd, const std::string& tmp) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
           ::linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0;
}

// Fills the temporary behind `fd` and gives it its final name; errno tells
// why when it fails.
bool fillAndName(UniqueFd fd, const std::string& tmp, const std::string& content, mode_t mode, bool unnamed,
                 std::string& note) {
    bool ok = writeAll(fd.get(), content) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    if (ok && unnamed) {
        note = notePending(tmp);
        ok = nameTemporary(fd.get(), tmp);
    }
    const int kept = errno;
    const int closed = ::close(fd.release());
    if (!ok) errno = kept;
    return ok && closed == 0;
}

void failed(const char* what, const std::string& path) {
    const std::string reason = std::string("cannot ") + what + " " + path + ": " + std::strerror(errno);
    logMsg(LOG_ERR, "nimbalprofiled: %s", reason.c_str());
    noteFailure(reason);
}

}  // namespace

bool replaceFile(const std::string& path, const std::string& content, mode_t mode, WriteError& why) {
    const std::string target = rooted(path);
    const std::string tmp = target + ".tmp";
    why = {};
    bool unnamed = false;
    std::string note;
    UniqueFd fd(openTemporary(parentDir(target), tmp, mode & 07777, unnamed, note));
    bool ok = fd.get() >= 0 && fillAndName(std::move(fd), tmp, content, mode & 07777, unnamed, note);
    if (!ok) why.error = errno;
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        why = {errno, true};
        ok = false;
    }
    if (!ok) ::unlink(tmp.c_str());
    dropPending(note);
    if (!ok) return false;
    syncRealDir(parentDir(target));
    noteWritten(path, content);
    return true;
}

bool writeFile(const std::string& path, const std::string& content, mode_t mode) {
    WriteError why;
    if (replaceFile(path, content, mode, why)) return true;
    const std::string target = rooted(path);
    const std::string tmp = target + ".tmp";
    if (why.renaming)
        logMsg(LOG_ERR, "nimbalprofiled: rename failed: %s -> %s", tmp.c_str(), target.c_str());
    else
        logMsg(LOG_ERR, "nimbalprofiled: cannot write %s", tmp.c_str());
    noteFailure("cannot write " + path + ": " + std::strerror(why.error));
    return false;
}

void clearInterruptedWrites() {
    const std::string dir = rooted(kPendingDir);
    const OwnedDir entries(::opendir(dir.c_str()));
    if (!entries) return;
    static const std::string kSuffix = ".tmp";
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string note = dir + "/" + entry->d_name;
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(note.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
        const std::string tmp(buf, static_cast<size_t>(n));
        if (tmp.size() > kSuffix.size() && tmp.compare(tmp.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
            ::unlink(tmp.c_str()) == 0)
            syncRealDir(parentDir(tmp));
        ::unlink(note.c_str());
    }
}

void syncDir(const std::string& path) { syncRealDir(rooted(path)); }

bool readFile(const std::string& path, std::string& content) {
    const UniqueFd fd(::open(rooted(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    content = std::move(data);
    return true;
}

bool removeFile(const std::string& path) {
    if (::unlink(rooted(path).c_str()) == 0 || errno == ENOENT) {
        noteRemoved(path);
        return true;
    }
    failed("remove", path);
    return false;
}

bool makeDirs(const std::string& path, mode_t mode) {
    const std::string target = rooted(path);
    for (size_t pos = 1; pos <= target.size(); ++pos) {
        if (pos != target.size() && target[pos] != '/') continue;
        const std::string part = target.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            failed("create", path);
            return false;
        }
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    failed("create", path);
    return false;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(rooted(path).c_str(), &st) == 0;
}

std::vector<std::string> sortedNames(const std::string& dir, const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> names;
    const OwnedDir entries(::opendir(rooted(dir).c_str()));
    while (entries) {
        const dirent* entry = ::readdir(entries.get());
        if (!entry) break;
        if (keep(entry->d_name)) names.push_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void removeDirIfEmpty(const std::string& path) { ::rmdir(rooted(path).c_str()); }

}  // namespace nimbalos
