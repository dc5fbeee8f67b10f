#pragma once
// Helpers shared by every payload handler: field text readers, Base64, atomic
// file writes and shell commands. Paths are absolute system paths and go
// through the root seam; commands go through a replaceable runner, so tests
// and the offline preview can render into a folder and record commands.
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nimbalos::profile {

extern const std::string kNMConnDir;

// Runs one shell command line and returns its wait status as system() does.
using CommandRunner = std::function<int(const std::string& cmd)>;
// Replaces the runner; an empty runner restores the system shell.
void setCommandRunner(CommandRunner runner);

// One single-quoted shell word holding `value` as data.
std::string shellQuote(const std::string& value);

// Runs `cmd` with its error output left as the caller wrote it; the debug line
// shows every string of `secrets` masked.
bool runCmd(const std::string& cmd, const std::vector<std::string>& secrets = {});

// Writes `content` to `path` through a temporary file in the same directory,
// flushed before the rename, so readers see the old file or the new one.
bool writeFile(const std::string& path, const std::string& content, mode_t mode);

// Why a silent write failed: the errno, and whether it was the rename.
struct WriteError {
    int error = 0;
    bool renaming = false;
};
// writeFile without its log lines, for callers that report in their own words.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode, WriteError& why);
// Flushes a directory's entries (creations, renames, removals) to disk.
void syncDir(const std::string& path);
bool readFile(const std::string& path, std::string& content);
// Removes a file; a missing file is not an error.
bool removeFile(const std::string& path);
// Creates `path` and its missing parents.
bool makeDirs(const std::string& path, mode_t mode);
bool fileExists(const std::string& path);

std::vector<uint8_t> b64decode(const std::string& text);
std::string extractJson(const std::string& json, const std::string& key);
void nmReload();

// A uuid fit to be glued into a file or connection name.
bool uuidUsable(const std::string& uuid);

}  // namespace nimbalos::profile
