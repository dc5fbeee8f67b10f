/*
 * Turns the sandbox's raw syslog lines into fields and answers queries on them. Storage, the mark
 * and waiting belong to the LineFile member; this code parses the lines anew on each query or wake
 * and caches nothing. Text searches look at the parsed message, not at the header, so an ident or
 * a timestamp does not match.
 */
#include "SandboxLog.h"

#include <cstdlib>
#include <regex>

namespace nimbalos::test {

std::string sandboxDir() {
    const char* dir = std::getenv("NIMBAL_SANDBOX_DIR");
    return dir ? dir : "";
}

SyslogLine parseSyslogLine(const std::string& raw) {
    // "<30>Dec 20 22:59:39 nimbalprofiled[42]: text", as glibc's syslog() sends it.
    static const std::regex kLine(R"(^<(\d{1,3})>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^\[: ]+)(?:\[(\d+)\])?: ?(.*)$)");
    SyslogLine line;
    line.raw = raw;
    std::smatch m;
    if (!std::regex_match(raw, m, kLine)) {
        // A line without the expected header is kept whole as the message, so text searches still
        // find it, while priority and facility stay -1.
        line.message = raw;
        return line;
    }
    int code = std::stoi(m[1].str());
    // The low three bits are the priority and the rest the facility: <30> gives 30 & 7 = 6
    // (LOG_INFO) and 30 >> 3 = 3 (LOG_DAEMON >> 3).
    line.priority = code & 7;
    line.facility = code >> 3;
    line.ident = m[2].str();
    line.pid = m[3].matched ? static_cast<pid_t>(std::stol(m[3].str())) : 0;
    line.message = m[4].str();
    return line;
}

namespace {

// How many of the raw lines `raws` hold `text` in their message.
std::size_t countIn(const std::vector<std::string>& raws, std::string_view text) {
    std::size_t n = 0;
    // Adds 1 per matching line, however often the text occurs in it.
    for (const auto& raw : raws) n += parseSyslogLine(raw).message.find(text) != std::string::npos;
    return n;
}

}  // namespace

SandboxLog::SandboxLog() : SandboxLog(sandboxDir() + "/syslog.log") {}

SandboxLog::SandboxLog(std::string path) : mFile(std::move(path)) { mFile.mark(); }

std::vector<SyslogLine> SandboxLog::lines() const {
    std::vector<SyslogLine> out;
    for (const auto& raw : mFile.lines()) out.push_back(parseSyslogLine(raw));
    return out;
}

std::vector<std::string> SandboxLog::messages(std::string_view ident) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        if (ident.empty() || line.ident == ident) out.push_back(line.message);
    return out;
}

bool SandboxLog::contains(std::string_view text, int priority) const {
    // A negative `priority` accepts every line; otherwise it must be equal, so asking for LOG_ERR
    // does not return more severe lines.
    for (const auto& line : lines())
        if (line.message.find(text) != std::string::npos && (priority < 0 || line.priority == priority)) return true;
    return false;
}

std::size_t SandboxLog::count(std::string_view text) const { return countIn(mFile.lines(), text); }

bool SandboxLog::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
    return waitForLine([&](const SyslogLine& l) { return l.message.find(text) != std::string::npos; }, timeout)
        .has_value();
}

bool SandboxLog::waitForCount(std::string_view text, std::size_t n, std::chrono::milliseconds timeout) const {
    // Counts from the mark, not from this call, so matches already logged count towards `n`.
    return mFile.waitUntil([&](const std::vector<std::string>& raws) { return countIn(raws, text) >= n; },
                           deadlineIn(timeout));
}

std::optional<SyslogLine> SandboxLog::waitForLine(const std::function<bool(const SyslogLine&)>& match,
                                                  std::chrono::milliseconds timeout) const {
    // The file wait hands back the raw line, which is why the match is parsed once more below.
    auto raw = mFile.waitFor([&](const std::string& r) { return match(parseSyslogLine(r)); }, deadlineIn(timeout));
    if (!raw) return std::nullopt;
    return parseSyslogLine(*raw);
}

std::string SandboxLog::dump() const {
    std::string out;
    for (const auto& raw : mFile.lines()) out += raw + "\n";
    return out;
}

}  // namespace nimbalos::test
