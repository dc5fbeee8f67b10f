#include "base/Command.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Log.h"
#include "base/StepReport.h"
#include "base/UniqueFd.h"

extern char** environ;

namespace nimbalos {
namespace {

// No command the system runs takes this long; one that hangs must not hold
// the service for ever.
constexpr auto kTimeout = std::chrono::minutes(5);
// What is kept of each output: the start of standard output (callers read
// answers there), the end of standard error (the reason is its last line).
constexpr size_t kMaxOut = 1 << 20;
constexpr size_t kMaxErr = 64 << 10;
constexpr int kNotStarted = 127 << 8;

CommandRunner& runner() {
    static CommandRunner r;
    return r;
}

void maskAll(std::string& line, const std::string& text) {
    if (text.empty()) return;
    for (size_t pos = line.find(text); pos != std::string::npos; pos = line.find(text, pos + 3))
        line.replace(pos, text.size(), "***");
}

// A secret with a single quote appears in the line only in its quoted
// spelling, so that spelling is masked as well as the raw text.
std::string masked(std::string line, const std::vector<std::string>& secrets) {
    for (const std::string& s : secrets) {
        const std::string quoted = shellQuote(s);
        maskAll(line, quoted.substr(1, quoted.size() - 2));
        maskAll(line, s);
    }
    return line;
}

std::string lastLine(const std::string& text) {
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return "";
    const size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

bool wordIsPlain(const std::string& word) {
    if (word.empty()) return false;
    for (unsigned char c : word)
        if (!std::isalnum(c) && std::strchr("_@%+=:,./-", c) == nullptr) return false;
    return true;
}

// Adds what `fd` has to `to`, keeping at most `cap` bytes (the first ones or
// the last ones); false at the end of the stream.
bool drain(int fd, std::string& to, size_t cap, bool keepTail) {
    char buf[16384];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    to.append(buf, static_cast<size_t>(n));
    if (to.size() > cap) {
        if (keepTail)
            to.erase(0, to.size() - cap);
        else
            to.resize(cap);
    }
    return true;
}

// The child's ends of its three standard streams, and the parent's.
struct Streams {
    UniqueFd input, out, err;
    UniqueFd childInput, childOut, childErr;
};

bool openStreams(Streams& s) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    s.childInput = UniqueFd(in[0]);
    s.input = UniqueFd(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    s.out = UniqueFd(out[0]);
    s.childOut = UniqueFd(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return false;
    s.err = UniqueFd(err[0]);
    s.childErr = UniqueFd(err[1]);
    // Only the daemon's ends are non-blocking; the command's stay as
    // programs expect them.
    for (const UniqueFd* own : {&s.input, &s.out, &s.err})
        if (::fcntl(own->get(), F_SETFL, O_NONBLOCK) != 0) return false;
    return true;
}

// While alive, a write to a pipe whose reader has gone fails with EPIPE in
// this thread and raises no SIGPIPE, whatever the process does with it.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&mPipe);
        sigaddset(&mPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &mPipe, &mOld);
        sigset_t pending;
        sigpending(&pending);
        mWasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlocked() {
        sigset_t pending;
        sigpending(&pending);
        if (!mWasPending && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            sigtimedwait(&mPipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &mOld, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t mPipe, mOld;
    bool mWasPending = false;
};

bool startChild(const std::vector<std::string>& argv, Streams& s, pid_t& pid) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_adddup2(&actions, s.childInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, s.childOut.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, s.childErr.get(), STDERR_FILENO);
    // Whatever the daemon holds open without close-on-exec stays behind.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with the default signal dispositions and an empty
    // mask, whatever the daemon's threads block or ignore.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    errno = rc;
    return rc == 0;
}

// Feeds the input and reads both outputs until the command has ended and
// its outputs are read, or time runs out; false on the time-out. The end is
// seen on `exited` (a pidfd), so a grandchild that keeps the outputs open
// does not hold the caller.
bool exchange(Streams& s, int exited, const std::string& input, CommandResult& result) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    size_t sent = 0;
    if (input.empty()) s.input = UniqueFd();
    bool outOpen = true, errOpen = true, running = true;
    while (outOpen || errOpen) {
        pollfd fds[4] = {{outOpen ? s.out.get() : -1, POLLIN, 0},
                         {errOpen ? s.err.get() : -1, POLLIN, 0},
                         {s.input.get(), POLLOUT, 0},
                         {running ? exited : -1, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Once the command has ended only what is already buffered is read.
        const int n = ::poll(fds, 4, running ? static_cast<int>(left.count()) : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (fds[0].revents != 0) outOpen = drain(s.out.get(), result.out, kMaxOut, false);
        if (fds[1].revents != 0) errOpen = drain(s.err.get(), result.err, kMaxErr, true);
        if (fds[2].revents != 0) {
            const SigpipeBlocked quiet;
            const ssize_t w = ::write(s.input.get(), input.data() + sent, input.size() - sent);
            if (w > 0) sent += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) s.input = UniqueFd();
        }
        if (fds[3].revents != 0) running = false;
    }
    return true;
}

// Runs `argv` through the runner after its debug line; the status and both
// outputs come back in `result`.
void execute(const std::vector<std::string>& argv, const std::string& shown, const std::string& input,
             CommandResult& result) {
    logMsg(LOG_DEBUG, "nimbalprofiled: exec: %s", shown.c_str());
    result = runner() ? runner()(argv, input) : spawnCommand(argv, input);
}

}  // namespace

CommandResult spawnCommand(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    Streams s;
    pid_t pid = -1;
    if (argv.empty() || !openStreams(s) || !startChild(argv, s, pid)) {
        result.status = kNotStarted;
        result.err =
            "cannot run " + (argv.empty() ? std::string("an empty command") : argv[0]) + ": " + std::strerror(errno);
        return result;
    }
    s.childInput = UniqueFd();
    s.childOut = UniqueFd();
    s.childErr = UniqueFd();
    const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exchange(s, exited.get(), input, result)) {
        ::kill(pid, SIGKILL);
        result.err += "\nkilled: no answer within " + std::to_string(kTimeout.count()) + " minutes\n";
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = status;
    return result;
}

void setCommandRunner(CommandRunner r) { runner() = std::move(r); }

std::string shellQuote(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& word : argv) {
        if (!line.empty()) line += ' ';
        line += wordIsPlain(word) ? word : shellQuote(word);
    }
    return line;
}

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "wait status " + std::to_string(status);
}

bool probeCmd(const std::vector<std::string>& argv, CommandResult* result) {
    CommandResult got;
    execute(argv, commandLine(argv), "", got);
    const bool ok = got.status == 0;
    if (result != nullptr) *result = std::move(got);
    return ok;
}

bool programInstalled(const std::string& name) { return probeCmd({"which", name}); }

bool runCmd(const std::vector<std::string>& argv, const CommandOptions& options) {
    const std::string shown = masked(commandLine(argv), options.secrets);
    CommandResult got;
    execute(argv, shown, options.input, got);
    const bool ok = got.status == 0;
    if (!ok) {
        std::string reason = shown + ": " + describeStatus(got.status);
        const std::string why = masked(lastLine(got.err), options.secrets);
        if (!why.empty()) reason += ": " + why;
        logMsg(LOG_WARNING, "nimbalprofiled: command failed: %s", reason.c_str());
        noteFailure(reason);
    }
    if (options.result != nullptr) *options.result = std::move(got);
    return ok;
}

}  // namespace nimbalos
