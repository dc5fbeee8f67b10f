/*
 * Starts the command-line tool as a child process and collects its output and exit status. runCtl
 * takes a run from start to end, and ctlJson builds on it for JSON output. CtlProcess keeps a
 * child running so that a test can wait for text and then stop it with a signal; both start the
 * child through startCtl and read its pipes with poll against a deadline. runCtlOnTerminal gives
 * the tool a pseudo-terminal instead, to answer a prompt.
 */
#include "CtlRunner.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nimbalos::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

// The prefix comes first, so {"env", "A=b"} with {"list"} runs the tool through env, with the
// variable set for that child only.
std::vector<std::string> commandLine(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
    std::vector<std::string> argv = prefix;
    argv.emplace_back(NIMBAL_CTL);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs in the child after the fork. execvp returns only on failure, and _exit then ends the child
// without flushing buffers or running exit handlers inherited from the test process; 127 is what a
// shell reports for a command not found.
[[noreturn]] void execArgv(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which must stay alive and unchanged until the
    // exec. The list has to end in a null pointer.
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
}

// Reaps the child, so call it once per process. A child ended by a signal gives -1, which no
// regular exit status can equal.
int exitStatus(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Reads what `fd` offers within the deadline; false on end of file or error.
bool readSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Running out of time also gives false, so a caller cannot tell it from the end of the stream
    // by this result alone.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // On Linux, reading a pseudo-terminal whose other side has closed fails instead of returning
    // 0, so an error has to count as the end too.
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

// Starts the tool with its output on two pipes; the child's pid, or -1. In
// the `background` it ignores SIGINT and SIGQUIT, as a shell's background
// command does.
pid_t startCtl(const std::vector<std::string>& args, const std::vector<std::string>& prefix, bool background,
               int& outFd, int& errFd) {
    int out[2], err[2];
    // The flag closes these descriptors at the exec, while the copies made by dup2 do not inherit
    // it. The tool thus starts with only its standard streams from here.
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // No controlling terminal: the tool must never wait for a password.
        ::setsid();
        if (background) {
            // An ignored signal stays ignored across the exec, which is how the setting reaches
            // the tool.
            std::signal(SIGINT, SIG_IGN);
            std::signal(SIGQUIT, SIG_IGN);
        }
        execArgv(commandLine(prefix, args));
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now; if it kept them, the pipes would never report
    // their end.
    outFd = out[0];
    errFd = err[0];
    return pid;
}

// Reads both pipes until both end or the deadline; false when one is still open.
bool drain(int out, int err, CtlResult& r, std::chrono::steady_clock::time_point deadline) {
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // poll skips an entry whose descriptor is -1. A finished pipe left in the list would
        // report its hang-up at once each time and turn the loop into a busy wait.
        pollfd p[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) break;
        // Any event leads to a read, a hang-up included, since the read is what finds the end of
        // the stream.
        if (outOpen && p[0].revents) outOpen = readSome(out, r.out, deadline);
        if (errOpen && p[1].revents) errOpen = readSome(err, r.err, deadline);
    }
    return !outOpen && !errOpen;
}

}  // namespace

CtlResult runCtl(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
    CtlResult r;
    int out = -1, err = -1;
    const pid_t pid = startCtl(args, prefix, false, out, err);
    if (pid < 0) return r;
    // Both pipes are emptied before the child is waited for; otherwise a tool with much output
    // would block on a full pipe and never exit.
    const bool ended = drain(out, err, r, std::chrono::steady_clock::now() + kDeadline);
    ::close(out);
    ::close(err);
    // Needed before the wait below, which has no deadline of its own. The status is then -1.
    if (!ended) ::kill(pid, SIGKILL);
    r.status = exitStatus(pid);
    return r;
}

CtlProcess::CtlProcess(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
    mPid = startCtl(args, prefix, true, mOut, mErr);
}

CtlProcess::~CtlProcess() {
    // After stop() the pid is -1, so only the descriptors are left to close. A child still running
    // is killed and reaped, so a failed test leaves no process behind.
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        exitStatus(mPid);
    }
    if (mOut >= 0) ::close(mOut);
    if (mErr >= 0) ::close(mErr);
}

bool CtlProcess::pump(std::chrono::steady_clock::time_point deadline) {
    pollfd p[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (mPid <= 0 || left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) return false;
    bool open = true;
    if (p[0].revents) open = readSome(mOut, mResult.out, deadline) && open;
    if (p[1].revents) open = readSome(mErr, mResult.err, deadline) && open;
    return open;
}

// Looks at the text already collected before reading more, so output that arrived during an
// earlier wait is found at once. `from` lets a caller skip text it has already seen.
bool CtlProcess::waitFor(const std::string& text, bool onOut, size_t from, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string& seen = onOut ? mResult.out : mResult.err;
        if (seen.find(text, from) != std::string::npos) return true;
        // The last pump may have added text before reporting an end, so the search is made once
        // more.
        if (!pump(deadline)) return (onOut ? mResult.out : mResult.err).find(text, from) != std::string::npos;
    }
}

bool CtlProcess::waitOut(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
    return waitFor(text, true, from, timeout);
}

bool CtlProcess::waitErr(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(text, false, 0, timeout);
}

CtlResult CtlProcess::stop(int sig) {
    if (mPid <= 0) return mResult;
    ::kill(mPid, sig);
    // Reads on after the signal, so whatever the tool prints while shutting down is part of the
    // result.
    if (!drain(mOut, mErr, mResult, std::chrono::steady_clock::now() + kDeadline)) ::kill(mPid, SIGKILL);
    mResult.status = exitStatus(mPid);
    // Marks the child as reaped; a further stop() returns the same result, and the destructor
    // sends no signal to a pid that may have been reused.
    mPid = -1;
    return mResult;
}

nlohmann::json ctlJson(const std::vector<std::string>& args, CtlResult& raw) {
    std::vector<std::string> withJson{"--json"};
    withJson.insert(withJson.end(), args.begin(), args.end());
    raw = runCtl(withJson);
    // With exceptions turned off, invalid output gives a discarded value, and the caller finds the
    // text itself in `raw`.
    return nlohmann::json::parse(raw.out, nullptr, false);
}

CtlResult runCtlOnTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& answer,
                           bool& sawPrompt) {
    CtlResult r;
    sawPrompt = false;
    int master = -1;
    // The child gets the new terminal as its controlling terminal and as all three standard
    // streams, so errors and prompts arrive together in r.out.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) execArgv(commandLine({}, args));
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (readSome(master, r.out, deadline)) {
        // The prompt may arrive in pieces, so the whole output so far is searched. The answer is
        // sent once, even if the prompt stays in view.
        if (!sawPrompt && r.out.find(prompt) != std::string::npos) {
            sawPrompt = true;
            const std::string line = answer + "\n";
            if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        }
    }
    r.status = exitStatus(pid);
    termios settings{};
    // Read after the tool has exited but before the terminal is closed, so it tells whether
    // echoing is on once the tool is done. If the settings cannot be read, it is false.
    r.terminalEchoes = tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    ::close(master);
    return r;
}

}  // namespace nimbalos::test
