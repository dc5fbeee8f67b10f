#include "CtlRunner.h"

#include <cerrno>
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

std::vector<std::string> commandLine(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
    std::vector<std::string> argv = prefix;
    argv.emplace_back(NIMBAL_CTL);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

[[noreturn]] void execArgv(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
}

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
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

CtlResult runCtl(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
    CtlResult r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // No controlling terminal: the tool must never wait for a password.
        ::setsid();
        execArgv(commandLine(prefix, args));
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) break;
        if (outOpen && p[0].revents) outOpen = readSome(out[0], r.out, deadline);
        if (errOpen && p[1].revents) errOpen = readSome(err[0], r.err, deadline);
    }
    ::close(out[0]);
    ::close(err[0]);
    if (outOpen || errOpen) ::kill(pid, SIGKILL);
    r.status = pid > 0 ? exitStatus(pid) : -1;
    return r;
}

nlohmann::json ctlJson(const std::vector<std::string>& args, CtlResult& raw) {
    std::vector<std::string> withJson{"--json"};
    withJson.insert(withJson.end(), args.begin(), args.end());
    raw = runCtl(withJson);
    return nlohmann::json::parse(raw.out, nullptr, false);
}

CtlResult runCtlOnTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& answer,
                           bool& sawPrompt) {
    CtlResult r;
    sawPrompt = false;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) execArgv(commandLine({}, args));
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (readSome(master, r.out, deadline)) {
        if (!sawPrompt && r.out.find(prompt) != std::string::npos) {
            sawPrompt = true;
            const std::string line = answer + "\n";
            if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        }
    }
    r.status = exitStatus(pid);
    termios settings{};
    r.terminalEchoes = tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    ::close(master);
    return r;
}

}  // namespace nimbalos::test
