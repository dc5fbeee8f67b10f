/*
 * Runs a child process through fork and execve and follows it through two channels: a pidfd that
 * turns readable when it ends, and the notify log, whose lines are told apart by pid. spawn()
 * marks the log and records the pid; waitReady() and waitExit() poll and leave the exit to reap(),
 * the one place that clears mPid and stores the wait status. exitCode() and termSignal() read that
 * status, so they answer only after a reap.
 */
#include "DaemonHarness.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "SandboxLog.h"

namespace nimbalos::test {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The notify log's line "pid=P\tA=1\tB=2" split into its fields.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// The first field has to match in full, so pid 4 does not take the lines of pid 42; an empty line
// has no fields at all.
bool fromPid(const std::vector<std::string>& f, pid_t pid) {
    return !f.empty() && f[0] == "pid=" + std::to_string(pid);
}

// The test's environment with `overrides` replacing or adding variables.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // The name is compared together with its "=", so an override of PATH leaves PATH_EXTRA=x
        // alone.
        for (const auto& [name, value] : overrides) replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced) out.push_back(entry);
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

std::string daemonBinary() {
    const char* bin = std::getenv("NIMBAL_DAEMON_BIN");
    return bin ? bin : "nimbalprofiled";
}

DaemonHarness::DaemonHarness() : DaemonHarness(std::vector<std::string>{daemonBinary()}) {}

DaemonHarness::DaemonHarness(std::vector<std::string> argv)
    : mArgv(std::move(argv)), mNotify(sandboxDir() + "/notify.log") {}

DaemonHarness::~DaemonHarness() {
    if (running()) stop();
}

void DaemonHarness::setEnv(std::string name, std::string value) {
    for (auto& [n, v] : mEnv)
        if (n == name) {
            v = std::move(value);
            return;
        }
    mEnv.emplace_back(std::move(name), std::move(value));
}

bool DaemonHarness::spawn() {
    if (running() || mArgv.empty()) return false;
    // Skips what earlier processes logged, so a READY=1 from before a restart is not read again.
    mNotify.mark();
    std::vector<char*> argv;
    for (auto& a : mArgv) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before fork(): the child only calls execve().
    std::vector<std::string> env = environment(mEnv);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve() failed. _exit() leaves the atexit handlers and stdio buffers
        // inherited from the test untouched, and exitCode() then gives 127.
        _exit(127);
    }
    mPid = mLastPid = pid;
    mStatus.reset();
    mPidFd = pidfdOpen(pid);
    return true;
}

bool DaemonHarness::start(std::chrono::milliseconds timeout) { return spawn() && waitReady(timeout); }

bool DaemonHarness::waitReady(std::chrono::milliseconds timeout) {
    Deadline deadline = deadlineIn(timeout);
    for (;;) {
        mNotify.drainChanges();
        if (notified("READY=1")) return true;
        if (!running()) return false;
        // Wake on a new notification or on the child's end, whichever is first.
        pollfd pfds[2] = {{mNotify.changeFd(), POLLIN, 0}, {mPidFd, POLLIN, 0}};
        int left = msLeft(deadline);
        if (left == 0 || poll(pfds, 2, left) < 0) return notified("READY=1");
        // The loop goes round once more after the reap, so a READY=1 sent just before the exit
        // still counts; only then does running() end the wait.
        if (pfds[1].revents) reap(true);
    }
}

// Until this collects the child, running() stays true even if the process has exited, and the
// kernel keeps its pid reserved, so signal() cannot hit an unrelated process.
bool DaemonHarness::reap(bool block) {
    if (!running()) return true;
    int status = 0;
    pid_t r = waitpid(mPid, &status, block ? 0 : WNOHANG);
    if (r != mPid) return false;
    mStatus = status;
    mPid = -1;
    close(mPidFd);
    mPidFd = -1;
    return true;
}

bool DaemonHarness::waitExit(std::chrono::milliseconds timeout) {
    if (!running()) return true;
    pollfd pfd{mPidFd, POLLIN, 0};
    if (mPidFd < 0 || poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return reap(false);
    return reap(true);
}

bool DaemonHarness::signal(int sig) { return running() && ::kill(mPid, sig) == 0; }

bool DaemonHarness::stop(std::chrono::milliseconds grace) {
    if (!running()) return true;
    signal(SIGTERM);
    if (waitExit(grace)) return true;
    signal(SIGKILL);
    waitExit(kDefaultTimeout);
    return false;
}

bool DaemonHarness::restart(std::chrono::milliseconds timeout) {
    stop();
    return start(timeout);
}

std::optional<int> DaemonHarness::exitCode() const {
    if (!mStatus || !WIFEXITED(*mStatus)) return std::nullopt;
    return WEXITSTATUS(*mStatus);
}

std::optional<int> DaemonHarness::termSignal() const {
    if (!mStatus || !WIFSIGNALED(*mStatus)) return std::nullopt;
    return WTERMSIG(*mStatus);
}

std::vector<std::string> DaemonHarness::notifications() const {
    std::vector<std::string> out;
    for (const auto& line : mNotify.lines()) {
        // With mLastPid 42, "pid=42\tREADY=1\tSTATUS=up" adds "READY=1" and "STATUS=up"; fromPid()
        // has ruled out an empty list before begin() + 1 is taken.
        auto f = fields(line);
        if (fromPid(f, mLastPid)) out.insert(out.end(), f.begin() + 1, f.end());
    }
    return out;
}

bool DaemonHarness::notified(const std::string& assignment) const {
    for (const auto& n : notifications())
        if (n == assignment) return true;
    return false;
}

}  // namespace nimbalos::test
