#pragma once
// The installed profiles on disk: one 0700 directory per uuid under the state
// directory, holding the summary, metadata, stored payloads and removal hash.
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "FolderWatch.h"
#include "ProfileParser.h"
#include "ProfileStatus.h"

namespace nimbalos::profile {

inline constexpr const char* kStateDir = "/var/lib/nimbalprofiled";
inline constexpr const char* kProfilesDir = "/var/lib/nimbalprofiled/profiles";
inline constexpr const char* kIndexFile = "/var/lib/nimbalprofiled/profiles/index.json";

// Whether `uuid` can name a profile's folder in the store; the store refuses
// every other uuid.
bool uuidNamesEntry(const std::string& uuid);

class ProfileStore {
public:
    // Start-up discovery: every directory holding a summary is a profile.
    void load();
    // Writes the payloads, metadata and removal hash, then the summary, which
    // makes the profile exist. False, with nothing listed, when any write fails.
    bool save(const ParsedProfile& profile);
    // The summary read back, with the trust level and the payloads; a damaged
    // payload file costs only the payloads (and one warning).
    bool load(const std::string& uuid, ParsedProfile& profile) const;
    // What load(uuid, profile) gave when last read; read again after refresh()
    // has seen a change in the profile's folder. Null when it does not read back.
    const ParsedProfile* find(const std::string& uuid) const;
    // Takes in what changed on disk since the last call, so that find answers
    // from the disk as it is now.
    void refresh() const;
    void remove(const std::string& uuid);
    const std::vector<std::string>& listUuids() const { return mUuids; }
    bool checkRemovalPassword(const std::string& uuid, const std::string& password) const;
    // When the stored version of the profile was saved, in seconds since the
    // epoch; 0 when unknown.
    long long installedAt(const std::string& uuid) const;
    // True when the stored profile or its payloads may have changed at or
    // after `since` (a folder that cannot be read counts as changed).
    bool changedSince(const std::string& uuid, const timespec& since) const;
    // The payload status record kept beside a stored profile; false when
    // there is none or it does not read back.
    bool readStatus(const std::string& uuid, ProfileStatusRecord& out) const;
    // Replaces the record; its writes do not count as changes of the profile.
    bool writeStatus(const std::string& uuid, const ProfileStatusRecord& record) const;

private:
    void ensureDir(const std::string& path) const;
    std::string indexText() const;
    bool rebuildIndex() const;
    // Deletes the store's own files of a profile and, when nothing else is
    // left in it, its directory.
    void deleteFiles(const std::string& uuid) const;
    std::string profileDir(const std::string& uuid) const;

    std::vector<std::string> mUuids;
    // A profile is read and parsed again only when the kernel has told of a
    // change in its folder, so a query costs no disk access for profiles that
    // did not change. One whose folder could not be watched is read each time.
    struct Loaded {
        bool watched;
        ParsedProfile profile;
    };
    mutable std::unordered_map<std::string, Loaded> mLoaded;
    mutable FolderWatch mWatch{"status.json"};
};

}  // namespace nimbalos::profile
