#pragma once
// Runs the built nimbalprofilectl as an administrator would: its own process,
// its output and exit status collected, optionally under another user or on
// a pseudo-terminal.
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nimbalos::test {

struct CtlResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
    bool terminalEchoes = false;  // runCtlOnTerminal: echo on when the tool ended
};

// `prefix` runs in front of the tool (for example setpriv and its options).
CtlResult runCtl(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});

// Runs with --json and parses the output; a discarded value when it is no JSON.
nlohmann::json ctlJson(const std::vector<std::string>& args, CtlResult& raw);

// Runs the tool on a pseudo-terminal as its controlling terminal; when the
// terminal shows `prompt`, types `answer` and a line feed. `sawPrompt` tells
// whether the prompt came; `out` is everything the terminal showed.
CtlResult runCtlOnTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& answer,
                           bool& sawPrompt);

// The tool running in the background (monitor) as a shell starts it there,
// SIGINT ignored; its output collected as it comes; killed when still running
// at the end.
class CtlProcess {
public:
    CtlProcess(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});
    ~CtlProcess();
    CtlProcess(const CtlProcess&) = delete;
    CtlProcess& operator=(const CtlProcess&) = delete;

    // Waits until its standard output (or error) holds `text` after `from`;
    // false when it does not within `timeout` or the tool ended.
    bool waitOut(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0);
    bool waitErr(const std::string& text, std::chrono::milliseconds timeout);
    // Sends `sig` and collects the rest of its output and its exit status.
    CtlResult stop(int sig);
    const CtlResult& result() const { return mResult; }
    pid_t pid() const { return mPid; }

private:
    bool waitFor(const std::string& text, bool onOut, size_t from, std::chrono::milliseconds timeout);
    bool pump(std::chrono::steady_clock::time_point deadline);

    pid_t mPid = -1;
    int mOut = -1;
    int mErr = -1;
    CtlResult mResult;
};

}  // namespace nimbalos::test
