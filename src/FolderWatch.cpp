#include "FolderWatch.h"

#include <cerrno>
#include <string_view>
#include <sys/inotify.h>
#include <utility>

namespace nimbalos {
namespace {

// Any change to an entry's content, metadata or name, or to the folder itself.
constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool unnamedTemporary(std::string_view name) {
    return name.size() > 1 && name[0] == '#' && name.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

}  // namespace

FolderWatch::FolderWatch(std::string ignoredPrefix)
    : mFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), mIgnoredPrefix(std::move(ignoredPrefix)) {}

bool FolderWatch::add(const std::string& path, const std::string& key) {
    if (mFd.get() < 0) return false;
    const int wd = ::inotify_add_watch(mFd.get(), path.c_str(), kMask);
    if (wd < 0) return false;
    mKeys[wd] = key;
    return true;
}

FolderWatch::Changes FolderWatch::take() {
    Changes changes;
    if (mFd.get() < 0) return changes;
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(mFd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: nothing more queued
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                changes.all = true;
                continue;
            }
            const auto it = mKeys.find(ev->wd);
            if (it == mKeys.end()) continue;
            if (ev->len > 0 && !mIgnoredPrefix.empty() && std::string_view(ev->name).starts_with(mIgnoredPrefix))
                continue;
            // The kernel names a file that has no name yet (O_TMPFILE) "#<inode>";
            // it counts once it is named, by its real name.
            if (ev->len > 0 && unnamedTemporary(ev->name)) continue;
            changes.keys.push_back(it->second);
            // The kernel ends a watch whose folder is gone and may reuse its number.
            if (ev->mask & IN_IGNORED) mKeys.erase(it);
        }
    }
    return changes;
}

}  // namespace nimbalos
