/*
 * Holds the general helpers of the tests: temporary directories, log and command capture, and
 * small wrappers for files and the shell. LogCapture, TempRoot and CommandRecorder each replace
 * something global in their constructor and reset it in their destructor, so they work by scope
 * and must outlive the code they observe. The file helpers report failure through plain values
 * such as an empty string or zero, not through exceptions.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "RootPath.h"
#include "base/Command.h"

namespace nimbalos::test {

LogCapture::LogCapture() {
    // The sink holds a pointer to this object, so the destructor has to remove it before the lines
    // go away. The mutex covers code that logs from another thread while the test reads.
    setLogSink([this](int priority, const std::string& line) {
        std::lock_guard<std::mutex> guard(mMutex);
        mLines.emplace_back(priority, line);
    });
}

LogCapture::~LogCapture() { setLogSink({}); }

// Returns a copy made under the lock, so a caller can walk it while logging goes on.
std::vector<std::pair<int, std::string>> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mLines;
}

bool LogCapture::contains(const std::string& text, int priority) const {
    std::lock_guard<std::mutex> guard(mMutex);
    // A negative priority matches every line; otherwise text and priority must both fit the same
    // line.
    for (const auto& [p, line] : mLines)
        if (line.find(text) != std::string::npos && (priority < 0 || p == priority)) return true;
    return false;
}

std::string LogCapture::dump() const {
    std::lock_guard<std::mutex> guard(mMutex);
    std::string out;
    for (const auto& [p, line] : mLines) out += "<" + std::to_string(p) + "> " + line + "\n";
    return out;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(mMutex);
    mLines.clear();
}

namespace {

std::string makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so it
    // needs this writable string.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/nimbaltest.XXXXXX";
    // Without a directory of its own a test could touch real paths, so the whole process stops.
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
}

}  // namespace

TempDir::TempDir() : mPath(makeTempDir()) {}

TempDir::~TempDir() { shell("rm -rf '" + mPath + "'"); }

TempRoot::TempRoot() : mPath(makeTempDir()) { setRoot(mPath); }

TempRoot::~TempRoot() {
    // The root is reset first, so that no path resolves into the directory while it is being
    // deleted.
    setRoot("");
    shell("rm -rf '" + mPath + "'");
}

// Builds a runner that starts no process: it joins the arguments into one line, asks the callback
// for a status and leaves the result's two texts empty.
CommandRunner statusRunner(std::function<int(const std::string& line)> answer) {
    return [answer = std::move(answer)](const std::vector<std::string>& argv, const std::string&) {
        return CommandResult{answer(commandLine(argv)), "", ""};
    };
}

CommandRecorder::CommandRecorder(int status) {
    // Records each command line and answers with the same fixed status, so a non-zero one makes
    // every command look failed.
    setCommandRunner(statusRunner([this, status](const std::string& line) {
        std::lock_guard<std::mutex> guard(mMutex);
        mCommands.push_back(line);
        return status;
    }));
}

// The runner points to this object and must not remain installed after it.
CommandRecorder::~CommandRecorder() { setCommandRunner({}); }

std::vector<std::string> CommandRecorder::commands() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mCommands;
}

void CommandRecorder::clear() {
    std::lock_guard<std::mutex> guard(mMutex);
    mCommands.clear();
}

// The item is put behind "- ", so further lines of a block item must be indented by two to stay
// inside it. A failed parse, or a count other than one, gives a payload of type "unparsed" for the
// test to trip over.
profile::ParsedPayload payloadFromYaml(const std::string& item) {
    const std::string doc = "id: test.profile\nuuid: test-profile-uuid\npayloads:\n- " + item + "\n";
    profile::ParsedProfile parsed;
    if (!profile::ProfileParser().parse(std::vector<uint8_t>(doc.begin(), doc.end()), parsed) ||
        parsed.payloads.size() != 1) {
        profile::ParsedPayload unparsed;
        unparsed.type = "unparsed";
        return unparsed;
    }
    return parsed.payloads.front();
}

std::string caseName(const std::string& name) {
    std::string out;
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

int shell(const std::string& cmd) {
    const int status = std::system(cmd.c_str());
    // Tells a shell that could not be started or was killed by a signal (-1) from one that exited,
    // whose status is 0 to 255.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A missing file and an empty one both read as "".
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned fileMode(const std::string& path) {
    struct stat st {};
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes
    // 0644. Zero also stands for a failed stat.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir gives no fixed order, so sorting lets tests compare whole lists. A directory that
    // cannot be opened gives an empty one.
    std::sort(names.begin(), names.end());
    return names;
}

void writeText(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string sourceDir() {
    const char* dir = std::getenv("NIMBAL_SOURCE_DIR");
    return dir && *dir ? dir : ".";
}

std::vector<std::string> introspectedNames(const std::string& xml, const std::string& element) {
    // Matches only where name is the element's first attribute: with element "method", <method
    // name="Ping"> yields Ping.
    const std::regex named("<" + element + "\\s+name=\"([^\"]+)\"");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), named); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace nimbalos::test
