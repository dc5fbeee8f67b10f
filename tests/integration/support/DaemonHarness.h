#pragma once
// Runs the daemon (or any notify-type service) as a child process inside the
// sandbox the way systemd would: NOTIFY_SOCKET set, READY=1 awaited with a
// deadline, SIGTERM to stop and SIGKILL when it does not.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LineFile.h"

namespace nimbalos::test {

// $NIMBAL_DAEMON_BIN (set by nimbal_integration_test): the built daemon.
std::string daemonBinary();

class DaemonHarness {
public:
    // The built daemon, no arguments.
    DaemonHarness();
    // Any program and its arguments; argv[0] is the path to run.
    explicit DaemonHarness(std::vector<std::string> argv);
    // Stops a still running child (SIGTERM, then SIGKILL).
    ~DaemonHarness();
    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    // Sets a variable for the next start (the test's environment is inherited).
    void setEnv(std::string name, std::string value);

    // Starts the process and waits until it sent READY=1. False when it
    // exited first or did not get ready within `timeout` (it keeps running
    // then; see running()).
    bool start(std::chrono::milliseconds timeout = kDefaultTimeout);
    // Starts the process without waiting for anything.
    bool spawn();
    // Waits for READY=1 from the current process.
    bool waitReady(std::chrono::milliseconds timeout = kDefaultTimeout);

    // SIGTERM, wait up to `grace` for the exit, then SIGKILL. True when the
    // process ended on its own within the grace time.
    bool stop(std::chrono::milliseconds grace = kDefaultTimeout);
    // stop() then start(); true when the new process got ready.
    bool restart(std::chrono::milliseconds timeout = kDefaultTimeout);
    bool signal(int sig);
    // Waits for the process to end and reaps it; true when it did in time.
    bool waitExit(std::chrono::milliseconds timeout = kDefaultTimeout);

    bool running() const { return mPid > 0; }
    // The running process, or the last one (after it ended).
    pid_t pid() const { return mLastPid; }
    // Exit code of the last process when it ended by exit(); nullopt while
    // running or when a signal ended it (see termSignal()).
    std::optional<int> exitCode() const;
    std::optional<int> termSignal() const;
    // The notifications ("READY=1", "STOPPING=1", "STATUS=...") the current
    // or last process sent, one entry per variable, in order.
    std::vector<std::string> notifications() const;
    bool notified(const std::string& assignment) const;

private:
    bool reap(bool block);

    std::vector<std::string> mArgv;
    std::vector<std::pair<std::string, std::string>> mEnv;
    LineFile mNotify;
    pid_t mPid = -1;
    pid_t mLastPid = -1;
    int mPidFd = -1;
    std::optional<int> mStatus;
};

}  // namespace nimbalos::test
