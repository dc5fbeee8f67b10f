#pragma once
// Helpers every test uses: watching log lines, a throw-away root folder for
// the path seam, and running a shell command to make fixtures.
#include <mutex>
#include <syslog.h>
#include <string>
#include <utility>
#include <vector>

#include "ProfileParser.h"

namespace nimbalos::test {

// Collects every log line while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<int, std::string>> lines() const;
    // True when some line contains `text` (and has `priority`, when given).
    bool contains(const std::string& text, int priority = -1) const;
    std::string dump() const;
    void clear();

private:
    mutable std::mutex mMutex;
    std::vector<std::pair<int, std::string>> mLines;
};

// A fresh temporary folder that the path seam points at while it lives.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return mPath; }
    // Absolute system path inside the root.
    std::string at(const std::string& systemPath) const { return mPath + systemPath; }

private:
    std::string mPath;
};

// A temporary folder removed with everything below it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// Records every command the handler helpers would run instead of running it;
// each answers with `status` (a wait status, as system() returns it).
class CommandRecorder {
public:
    explicit CommandRecorder(int status = 0);
    ~CommandRecorder();
    CommandRecorder(const CommandRecorder&) = delete;
    CommandRecorder& operator=(const CommandRecorder&) = delete;

    std::vector<std::string> commands() const;
    void clear();

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mCommands;
};

// The one payload of a profile whose payload list is `item` (YAML, flow or
// block, written as the list's only item), through the real parser; a
// payload with only `type` when the document does not parse.
profile::ParsedPayload payloadFromYaml(const std::string& item);

// A table row's name made fit for a test name (every other character '_').
std::string caseName(const std::string& name);

// Runs `cmd` through the shell; returns its exit status (-1 if not run).
int shell(const std::string& cmd);
std::string readText(const std::string& path);
// The permission bits of `path`; 0 when it does not exist.
unsigned fileMode(const std::string& path);
// Every name directly in `dir` except "." and "..", sorted.
std::vector<std::string> listDir(const std::string& dir);
void writeText(const std::string& path, const std::string& content);
// The source tree, for examples/ and fixtures.
std::string sourceDir();
// The names of the <method> or <signal> elements (`element`) of an
// introspection text, sorted.
std::vector<std::string> introspectedNames(const std::string& xml, const std::string& element);

}  // namespace nimbalos::test
