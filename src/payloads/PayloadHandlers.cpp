#include "PayloadHandlers.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <algorithm>
#include <fcntl.h>
#include <libgen.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "RootPath.h"
#include "StepReport.h"

namespace nimbalos::profile {

const std::string kNMConnDir = "/etc/NetworkManager/system-connections";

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

CommandRunner& runner() {
    static CommandRunner r;
    return r;
}

void maskAll(std::string& line, const std::string& text) {
    if (text.empty()) return;
    for (size_t pos = line.find(text); pos != std::string::npos; pos = line.find(text, pos + 3))
        line.replace(pos, text.size(), "***");
}

// A secret with a single quote appears in the command only in its quoted
// spelling, so that spelling is masked as well as the raw text.
std::string masked(std::string line, const std::vector<std::string>& secrets) {
    for (const std::string& s : secrets) {
        const std::string quoted = shellQuote(s);
        maskAll(line, quoted.substr(1, quoted.size() - 2));
        maskAll(line, s);
    }
    return line;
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
    int dfd = ::open(realPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    ::fsync(dfd);
    ::close(dfd);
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

// What keepOriginal sets aside lives in the daemon's state directory, one
// file per system path.
const char kOriginalsDir[] = "/var/lib/nimbalprofiled/originals";
// Marks "no file stood there"; escaped names never hold "%a", since '%'
// itself is written "%25".
const char kAbsentSuffix[] = "%absent";

std::string originalRecord(const std::string& path) {
    std::string name;
    for (char c : path) {
        if (c == '/')
            name += "%2F";
        else if (c == '%')
            name += "%25";
        else
            name += c;
    }
    return std::string(kOriginalsDir) + "/" + name;
}

// The characters EVP_DecodeBlock drops from the end of its input.
bool b64TrailingJunk(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-'; }

}  // namespace

void setCommandRunner(CommandRunner r) { runner() = std::move(r); }

std::string shellQuote(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

bool runCmd(const std::string& cmd, const std::vector<std::string>& secrets) {
    const std::string shown = masked(cmd, secrets);
    logMsg(LOG_DEBUG, "nimbalprofiled: exec: %s", shown.c_str());
    const int status = runner() ? runner()(cmd) : std::system(cmd.c_str());
    if (status == 0) return true;
    logMsg(LOG_WARNING, "nimbalprofiled: command exited %d: %s", status, shown.c_str());
    noteFailure("command exited " + std::to_string(status) + ": " + shown);
    return false;
}

bool replaceFile(const std::string& path, const std::string& content, mode_t mode, WriteError& why) {
    const std::string target = rooted(path);
    const std::string tmp = target + ".tmp";
    why = {};
    bool unnamed = false;
    std::string note;
    int fd = openTemporary(parentDir(target), tmp, mode & 07777, unnamed, note);
    if (fd < 0) {
        why.error = errno;
        dropPending(note);
        return false;
    }
    bool ok = writeAll(fd, content) && ::fchmod(fd, mode & 07777) == 0 && ::fsync(fd) == 0;
    if (ok && unnamed) {
        note = notePending(tmp);
        ok = nameTemporary(fd, tmp);
    }
    if (!ok) why.error = errno;
    if (::close(fd) != 0 && ok) {
        why.error = errno;
        ok = false;
    }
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

void clearInterruptedWrites() {
    const std::string dir = rooted(kPendingDir);
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.c_str()), ::closedir);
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

bool writeFile(const std::string& path, const std::string& content, mode_t mode) {
    WriteError why;
    if (replaceFile(path, content, mode, why)) return true;
    const std::string target = rooted(path);
    const std::string tmp = target + ".tmp";
    if (why.renaming)
        logMsg(LOG_ERR, "nimbalprofiled: rename failed: %s -> %s", tmp.c_str(), target.c_str());
    else
        logMsg(LOG_ERR, "nimbalprofiled: cannot write %s", tmp.c_str());
    noteFailure("cannot write " + path + ": " + strerror(why.error));
    return false;
}

void syncDir(const std::string& path) { syncRealDir(rooted(path)); }

bool readFile(const std::string& path, std::string& content) {
    int fd = ::open(rooted(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    content = std::move(data);
    return true;
}

bool removeFile(const std::string& path) { return ::unlink(rooted(path).c_str()) == 0 || errno == ENOENT; }

bool makeDirs(const std::string& path, mode_t mode) {
    const std::string target = rooted(path);
    for (size_t pos = 1; pos <= target.size(); ++pos) {
        if (pos != target.size() && target[pos] != '/') continue;
        const std::string part = target.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(rooted(path).c_str(), &st) == 0;
}

std::vector<std::string> sortedNames(const std::string& dir, const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(rooted(dir).c_str()), ::closedir);
    while (entries) {
        const dirent* entry = ::readdir(entries.get());
        if (!entry) break;
        if (keep(entry->d_name)) names.push_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void removeDirIfEmpty(const std::string& path) { ::rmdir(rooted(path).c_str()); }

bool keepOriginal(const std::string& path) {
    const std::string record = originalRecord(path);
    if (fileExists(record) || fileExists(record + kAbsentSuffix)) return true;
    if (!makeDirs(kOriginalsDir, 0700)) return false;
    struct stat st {};
    if (::stat(rooted(path).c_str(), &st) != 0) return errno == ENOENT && writeFile(record + kAbsentSuffix, "", 0600);
    std::string content;
    // The record carries the owner too: a file such as nslcd.conf is read
    // through its group.
    return readFile(path, content) && writeFile(record, content, st.st_mode & 07777) &&
           ::chown(rooted(record).c_str(), st.st_uid, st.st_gid) == 0;
}

bool restoreOriginal(const std::string& path) {
    const std::string record = originalRecord(path);
    if (fileExists(record + kAbsentSuffix)) return removeFile(path) && removeFile(record + kAbsentSuffix);
    struct stat st {};
    std::string content;
    if (::stat(rooted(record).c_str(), &st) != 0 || !readFile(record, content)) return true;
    return writeFile(path, content, st.st_mode & 07777) && ::chown(rooted(path).c_str(), st.st_uid, st.st_gid) == 0 &&
           removeFile(record);
}

std::vector<uint8_t> b64decode(const std::string& text) {
    std::string in = text;
    if (in.size() > 1 && in.front() == '"') in = in.substr(1, in.size() - 2);
    std::vector<uint8_t> out(in.size() + 1, 0);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return {};
    // Padding is counted on what EVP_DecodeBlock keeps of the input, so that
    // it never adds zero bytes to the data.
    size_t begin = 0;
    while (begin < in.size() && (in[begin] == ' ' || in[begin] == '\t')) ++begin;
    size_t end = in.size();
    while (end - begin > 3 && b64TrailingJunk(in[end - 1])) --end;
    int pad = 0;
    while (pad < 2 && end > begin && in[end - 1] == '=') {
        ++pad;
        --end;
    }
    out.resize(static_cast<size_t>(n - pad < 0 ? 0 : n - pad));
    return out;
}

bool jsonStringList(const std::string& json, std::vector<std::string>& out) {
    if (json.size() < 2 || json.front() != '[' || json.back() != ']') return false;
    std::vector<std::string> items;
    size_t pos = 1;
    while (pos < json.size() - 1) {
        std::string item;
        if (!readJsonString(json, pos, item)) return false;
        items.push_back(std::move(item));
        if (json[pos] == ',' && pos + 1 < json.size() - 1)
            ++pos;
        else if (pos != json.size() - 1)
            return false;
    }
    out = std::move(items);
    return true;
}

bool toInt(const std::string& text, int& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

bool hasControlChar(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool fitsConfigLine(const std::string& value) {
    return !hasControlChar(value) && value.find('\\') == std::string::npos;
}

std::string yamlQuote(const std::string& value) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

void nmReload() {
    // The method lives on the Settings object; NetworkManager has none of
    // that name on its root object.
    runCmd(
        "dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager "
        "/org/freedesktop/NetworkManager/Settings "
        "org.freedesktop.NetworkManager.Settings.ReloadConnections 2>/dev/null || true");
}

bool uuidUsable(const std::string& uuid) {
    return !uuid.empty() && uuid.find('/') == std::string::npos && uuid.find('\0') == std::string::npos;
}

}  // namespace nimbalos::profile
