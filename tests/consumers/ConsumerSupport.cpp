/*
 * Runs real programs and hands their output to the tests as text. The one-shot helpers build a
 * command line and pass it to capture, and nmcliValue and busProperties repeat it while the
 * service has no answer yet. Their arguments reach the shell as they stand, so callers quote what
 * needs quoting. OutputWatch takes an argument vector instead, keeps its child running and gathers
 * output across waitFor calls.
 */
#include "ConsumerSupport.h"

#include "TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nimbalos::test {

int capture(const std::string& cmd, std::string& out) {
    out.clear();
    // The added redirection binds to the last command only: in a list such as `a; b` the error
    // output of a is not caught.
    std::FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A secret comes from a separate request that a loaded NetworkManager can
// leave unanswered in time, which nmcli shows as an empty value: ask again.
std::string nmcliValue(const std::string& connection, const std::string& property) {
    std::string out;
    // The pauses add up to about one second, after which a value that really is empty comes back
    // as an empty string.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (capture("nmcli --show-secrets --escape no -g " + property + " connection show " + connection, out) != 0)
            return "<no connection: " + out + ">";
        if (!out.empty() && out != "\n") break;
        ::usleep(200 * 1000);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string yamlAsJson(const std::string& path) {
    std::string out;
    // The status is ignored, so for a file that does not parse the result is Python's error text,
    // which then shows up in the failed comparison.
    capture(
        "/usr/bin/python3 -c 'import json, sys, yaml\n"
        "print(json.dumps(yaml.safe_load(open(sys.argv[1])), sort_keys=True))' " +
            path,
        out);
    return out;
}

int cloudInitSchema(const std::string& path, std::string& out) {
    TempDir dir;
    writeText(dir.path() + "/user-data", "#cloud-config\n" + readText(path));
    return capture("cloud-init schema --config-file " + dir.path() + "/user-data", out);
}

std::string busProperties(const std::string& service, const std::string& path, const std::string& interface,
                          const std::string& properties) {
    const std::string cmd = "busctl get-property " + service + " " + path + " " + interface + " " + properties;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string out;
    // The command runs at least once, and the deadline is checked only between runs. Each run
    // clears `out`, so errors from earlier tries do not pile up.
    while (capture(cmd, out) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return out;
}

OutputWatch::OutputWatch(const std::vector<std::string>& argv) {
    int fds[2];
    // An early return leaves mPid and mFd at -1, which makes waitFor return false and the
    // destructor do nothing.
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return;
    mPid = ::fork();
    if (mPid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // With the write end closed above, read reports the end once the child's side is gone; a copy
    // left open here would hold the pipe open.
    mFd = fds[0];
    if (mPid < 0) {
        ::close(mFd);
        mFd = -1;
    }
}

OutputWatch::~OutputWatch() {
    // The guard matters: kill with -1 would signal every process the caller may signal.
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    if (mFd >= 0) ::close(mFd);
}

bool OutputWatch::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything gathered so far, so text that arrived during an earlier call matches at
    // once.
    while (mOutput.find(text) == std::string::npos) {
        if (mFd < 0) return false;
        // Recomputed each round, so a child that keeps printing cannot stretch the timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{mFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(mFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(mFd);
            mFd = -1;
            continue;
        }
        mOutput.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace nimbalos::test
