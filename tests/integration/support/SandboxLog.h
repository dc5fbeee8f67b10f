#pragma once
// The syslog lines that processes in the sandbox sent to /dev/log, parsed, so
// integration tests can assert on (and wait for) the daemon's log lines.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LineFile.h"

namespace nimbalos::test {

// The sandbox's folder ($NIMBAL_SANDBOX_DIR); empty outside a sandbox.
std::string sandboxDir();

struct SyslogLine {
    int priority = -1;    // LOG_ERR, LOG_INFO, ... (-1 when the line had no header)
    int facility = -1;    // LOG_DAEMON >> 3, ...
    std::string ident;    // "nimbalprofiled"
    pid_t pid = 0;        // 0 when the sender logged without LOG_PID
    std::string message;  // the text after "ident[pid]: "
    std::string raw;      // the line as received
};

SyslogLine parseSyslogLine(const std::string& raw);

class SandboxLog {
public:
    // $NIMBAL_SANDBOX_DIR/syslog.log, from its current end on.
    SandboxLog();
    explicit SandboxLog(std::string path);

    // Queries and waits see only lines logged after this call.
    void mark() { mFile.mark(); }
    std::vector<SyslogLine> lines() const;
    // Messages only, optionally only those of one ident.
    std::vector<std::string> messages(std::string_view ident = {}) const;
    // True when a message contains `text` (at `priority` when given).
    bool contains(std::string_view text, int priority = -1) const;
    std::size_t count(std::string_view text) const;
    // Waits for a message containing `text`; true when it came in time.
    bool waitFor(std::string_view text, std::chrono::milliseconds timeout = kDefaultTimeout) const;
    // Waits until `n` messages contain `text`.
    bool waitForCount(std::string_view text, std::size_t n, std::chrono::milliseconds timeout = kDefaultTimeout) const;
    std::optional<SyslogLine> waitForLine(const std::function<bool(const SyslogLine&)>& match,
                                          std::chrono::milliseconds timeout = kDefaultTimeout) const;
    // Every line since the mark, for assertion messages.
    std::string dump() const;

private:
    LineFile mFile;
};

}  // namespace nimbalos::test
