#pragma once
// The installed profiles on disk: one 0700 directory per uuid under the state
// directory, holding the summary, metadata, stored payloads and removal hash.
#include <string>
#include <unordered_map>
#include <vector>

#include "ProfileParser.h"

namespace nimbalos::profile {

inline constexpr const char* kStateDir = "/var/lib/nimbalprofiled";
inline constexpr const char* kProfilesDir = "/var/lib/nimbalprofiled/profiles";
inline constexpr const char* kIndexFile = "/var/lib/nimbalprofiled/profiles/index.json";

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
    // What load(uuid, profile) gives now; read again only when one of the
    // profile's files has changed on disk. Null when it does not read back.
    const ParsedProfile* find(const std::string& uuid) const;
    void remove(const std::string& uuid);
    const std::vector<std::string>& listUuids() const { return mUuids; }
    bool checkRemovalPassword(const std::string& uuid, const std::string& password) const;

private:
    void ensureDir(const std::string& path) const;
    std::string indexText() const;
    bool rebuildIndex() const;
    // Deletes the store's own files of a profile and, when nothing else is
    // left in it, its directory.
    void deleteFiles(const std::string& uuid) const;
    std::string profileDir(const std::string& uuid) const;
    // Identity, size and time of each file a read-back depends on.
    std::string fileStamps(const std::string& uuid) const;

    std::vector<std::string> mUuids;
    // Answers come from the disk as it is at call time, but a profile whose
    // files are unchanged is not read and parsed again: queries then cost a
    // few stat calls per profile.
    struct Loaded {
        std::string stamps;
        ParsedProfile profile;
    };
    mutable std::unordered_map<std::string, Loaded> mLoaded;
};

}  // namespace nimbalos::profile
