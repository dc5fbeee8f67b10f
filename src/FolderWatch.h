#pragma once
// Tells which watched folders have changed since it was last asked, from the
// kernel's change notifications, so a reader can keep what it read of them.
#include <string>
#include <unordered_map>
#include <vector>

#include "UniqueFd.h"

namespace nimbalos {

class FolderWatch {
public:
    // Entries whose names begin with `ignoredPrefix` change nothing that
    // counts (none when it is empty).
    explicit FolderWatch(std::string ignoredPrefix = {});
    // Watches `path` (its entries, and the folder itself) under `key`. False
    // when the kernel refuses, for example past its limit of watches.
    bool add(const std::string& path, const std::string& key);

    struct Changes {
        bool all = false;  // the kernel dropped notifications: trust nothing
        std::vector<std::string> keys;
    };
    // What changed since the last call. A folder stays watched until it is
    // deleted.
    Changes take();
    // Readable when changes are waiting, for a poll loop.
    int fd() const { return mFd.get(); }

private:
    UniqueFd mFd;
    std::string mIgnoredPrefix;
    std::unordered_map<int, std::string> mKeys;  // by watch descriptor
};

}  // namespace nimbalos
