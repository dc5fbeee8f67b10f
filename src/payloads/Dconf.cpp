/*
 * Installs and removes keyfiles, with optional lock lists, in one system dconf database and keeps
 * the user profile naming that database. Installing writes the files, edits the profile and then
 * compiles; removing deletes the files and compiles again, and the removal that leaves no keyfile
 * also takes away the database and the profile change. A failed file step does not stop the
 * compile, it only makes the result false.
 */
#include "payloads/Dconf.h"

#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "RootPath.h"
#include "base/Command.h"
#include "base/Files.h"

namespace nimbalos::profile {

const char kDconfKeyfileDir[] = "/etc/dconf/db/nimbalos.d";
const char kDconfLocksDir[] = "/etc/dconf/db/nimbalos.d/locks";
const char kDconfDatabase[] = "/etc/dconf/db/nimbalos";
const char kDconfProfile[] = "/etc/dconf/profile/user";
const char kDconfProfileLine[] = "system-db:nimbalos";

namespace {

const char kProfileDir[] = "/etc/dconf/profile";
// Where sessions look for the profile when /etc has none.
const char kPackagedProfile[] = "/usr/share/dconf/profile/user";
// What sessions use when no profile file exists at all.
const char kDefaultProfile[] = "user-db:user\n";
const char kDconfProgram[] = "/usr/bin/dconf";

// A name of one file directly in the keyfile folder.
bool nameUsable(const std::string& name) {
    // The name "locks" is taken by the lock folder, which sits inside the keyfile folder.
    return !name.empty() && name != "." && name != ".." && name != "locks" && name.find('/') == std::string::npos &&
           !hasControlChar(name);
}

std::string keyfilePath(const std::string& name) { return std::string(kDconfKeyfileDir) + "/" + name; }
std::string locksPath(const std::string& name) { return std::string(kDconfLocksDir) + "/" + name; }

bool keyfilesRemain() {
    return !sortedNames(kDconfKeyfileDir, [](const std::string& name) {
                return name != "." && name != ".." && name != "locks";
            }).empty();
}

bool ensureProfile() {
    std::string current;
    const bool present = readFile(kDconfProfile, current);
    if (!present && !readFile(kPackagedProfile, current)) current = kDefaultProfile;
    const std::string wanted = profileWithDatabase(current);
    if (present && wanted == current) return true;
    // Once the line has been written, later installs return above, so the daemon's edited profile
    // is not set aside as if it were the original.
    if (!keepOriginal(kDconfProfile)) return failStep(LOG_ERR, "nimbalprofiled: cannot set aside %s", kDconfProfile);
    return makeDirs(kProfileDir, 0755) && writeFile(kDconfProfile, wanted, 0644);
}

bool lineNamesDatabase(const std::string& line) {
    return line.rfind("system-db:", 0) == 0 || line.rfind("file-db:", 0) == 0;
}

}  // namespace

std::string dconfString(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // For example, it's becomes 'it\'s'.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string profileWithDatabase(const std::string& profile) {
    const std::string ours = std::string(kDconfProfileLine) + "\n";
    size_t insertAt = std::string::npos;
    // The scan goes on past the insertion point, since a later line may already name the database.
    // With "user-db:user" and then "system-db:site", insertAt is 13, so the new line lands between
    // the two.
    for (size_t pos = 0; pos < profile.size();) {
        size_t end = profile.find('\n', pos);
        if (end == std::string::npos) end = profile.size();
        const std::string line = profile.substr(pos, end - pos);
        if (line == kDconfProfileLine) return profile;
        if (insertAt == std::string::npos && lineNamesDatabase(line)) insertAt = pos;
        pos = end + 1;
    }
    if (insertAt != std::string::npos) return profile.substr(0, insertAt) + ours + profile.substr(insertAt);
    // Without the added line break the new line would be glued onto the last one and neither would
    // be read as meant.
    if (!profile.empty() && profile.back() != '\n') return profile + "\n" + ours;
    return profile + ours;
}

bool dconfUpdate() {
    if (runCmd({"dconf", "update"})) return true;
    if (!fileExists(kDconfProgram))
        logMsg(LOG_ERR, "nimbalprofiled: dconf update is missing: the dconf-cli package is not installed");
    return false;
}

bool dconfInstall(const std::string& name, const std::string& keyfile, const std::string& locks) {
    if (!nameUsable(name)) return failStep(LOG_ERR, "nimbalprofiled: refused dconf keyfile name '%s'", name.c_str());
    bool ok = makeDirs(kDconfKeyfileDir, 0755) && writeFile(keyfilePath(name), keyfile, 0644);
    if (locks.empty())
        ok = removeFile(locksPath(name)) && ok;
    else
        ok = ok && makeDirs(kDconfLocksDir, 0755) && writeFile(locksPath(name), locks, 0644);
    if (!ok) logMsg(LOG_ERR, "nimbalprofiled: cannot write the dconf keyfile %s", name.c_str());
    ok = ensureProfile() && ok;
    return dconfUpdate() && ok;
}

bool dconfRemove(const std::string& name) {
    if (!nameUsable(name)) return false;
    bool ok = removeFile(keyfilePath(name));
    ok = removeFile(locksPath(name)) && ok;
    // Compiled even when empty, so that running sessions drop the old values.
    ok = dconfUpdate() && ok;
    // The remaining keyfiles still need the database and the profile line, so the teardown below
    // waits for the last one.
    if (keyfilesRemain()) return ok;
    ok = removeFile(kDconfDatabase) && ok;
    // The locks folder goes first, because the keyfile folder is not empty while it is there.
    removeDirIfEmpty(kDconfLocksDir);
    removeDirIfEmpty(kDconfKeyfileDir);
    ok = restoreOriginal(kDconfProfile) && ok;
    removeDirIfEmpty(kProfileDir);
    return ok;
}

}  // namespace nimbalos::profile
