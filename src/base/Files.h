#pragma once
// The system's one way to touch files: crash-safe replacement, reads,
// removal, folders, and the clean-up of writes a killed process left behind.
// Paths are absolute system paths and go through the root seam.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nimbalos {

// Writes `content` to `path` through a temporary file in the same directory,
// flushed before the rename, so readers see the old file or the new one.
// A failure is logged and noted in the calling thread's step report.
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
// Removes a file; a missing file is not an error. A failure is noted in the
// calling thread's step report.
bool removeFile(const std::string& path);
// Creates `path` and its missing parents; a failure is noted like removeFile's.
bool makeDirs(const std::string& path, mode_t mode);
bool fileExists(const std::string& path);
// The names in the folder `dir` that `keep` accepts, sorted; none when the
// folder cannot be read.
std::vector<std::string> sortedNames(const std::string& dir, const std::function<bool(const std::string&)>& keep);
// Removes a directory when it is empty; a missing or non-empty one is left.
void removeDirIfEmpty(const std::string& path);

}  // namespace nimbalos
