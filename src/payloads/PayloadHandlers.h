#pragma once
// Helpers shared by every payload handler: Base64, atomic file writes and
// shell commands. Paths are absolute system paths and go
// through the root seam; commands go through a replaceable runner, so tests
// and the offline preview can render into a folder and record commands.
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "JsonText.h"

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
// Removes the named temporaries of writes that a killed process left
// unfinished; called at start-up, before anything writes.
void clearInterruptedWrites();
// Flushes a directory's entries (creations, renames, removals) to disk.
void syncDir(const std::string& path);
bool readFile(const std::string& path, std::string& content);
// Removes a file; a missing file is not an error.
bool removeFile(const std::string& path);
// Creates `path` and its missing parents.
bool makeDirs(const std::string& path, mode_t mode);
bool fileExists(const std::string& path);
// The names in the folder `dir` that `keep` accepts, sorted; none when the
// folder cannot be read.
std::vector<std::string> sortedNames(const std::string& dir, const std::function<bool(const std::string&)>& keep);
// Removes a directory when it is empty; a missing or non-empty one is left.
void removeDirIfEmpty(const std::string& path);

// Sets aside what stands at `path` (or that nothing does) the first time the
// daemon takes that file over; later calls keep the first record, so the
// administrator's version survives any number of re-applies.
bool keepOriginal(const std::string& path);
// Puts back what keepOriginal recorded for `path`: the administrator's file
// with its mode and owner, or no file when none stood there. Without a record the file
// is left as it is.
bool restoreOriginal(const std::string& path);

std::vector<uint8_t> b64decode(const std::string& text);

// The items of a compact JSON list of strings, unescaped.
bool jsonStringList(const std::string& json, std::vector<std::string>& out);

// Converts like strtol in base 10 (leading blanks, a sign, digits; the rest
// ignored); false when no digit is read or the value does not fit an int.
bool toInt(const std::string& text, int& out);
// True when `value` holds a control character (a line break among them).
bool hasControlChar(const std::string& value);
// True when `value` can stand as one setting of a keyfile or systemd
// drop-in: a line break would start a new setting, a backslash is an
// escape or a line continuation there.
bool fitsConfigLine(const std::string& value);
// `value` as one double-quoted YAML scalar.
std::string yamlQuote(const std::string& value);
void nmReload();

// A uuid fit to be glued into a file or connection name.
bool uuidUsable(const std::string& uuid);

}  // namespace nimbalos::profile
