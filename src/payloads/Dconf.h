#pragma once
// The daemon's own system dconf database "nimbalos": keyfiles and locks that
// every user's session reads, through a user profile that names the database.
#include <string>

namespace nimbalos::profile {

extern const char kDconfKeyfileDir[];
extern const char kDconfLocksDir[];
extern const char kDconfDatabase[];
extern const char kDconfProfile[];
extern const char kDconfProfileLine[];

// Writes the keyfile `name` and, when `locks` is not empty, its lock list
// (keys one a line) into the database's folders; makes sure the user profile
// names the database (the administrator's profile set aside first) and
// compiles it. False when a file could not be written or the compile failed.
bool dconfInstall(const std::string& name, const std::string& keyfile, const std::string& locks);
// Removes the keyfile `name` and its locks and recompiles; once no keyfile of
// the database remains, the database, its folders and the profile change go.
bool dconfRemove(const std::string& name);

// Whether the database was compiled after the keyfile `name` last changed;
// false with the reason otherwise.
bool dconfCompiled(const std::string& name, std::string& reason);

// Compiles every system database into the binary form that sessions read.
bool dconfUpdate();

// `text` as a GVariant string literal: one bad value would stop the compile of
// the whole database, so quotes and backslashes are escaped.
std::string dconfString(const std::string& text);

// `profile` with the database's line added before its first system database,
// so the database outranks the site's own; unchanged when already named.
std::string profileWithDatabase(const std::string& profile);

}  // namespace nimbalos::profile
