#pragma once
// Helpers for tests that apply handlers to the sandbox's own system and ask
// the real programs that read the files what they make of them.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace nimbalos::test {

// Runs `cmd` through the shell with its output and error output in `out`;
// returns the exit status, -1 when it did not exit normally.
int capture(const std::string& cmd, std::string& out);

// One property of a NetworkManager connection ("uuid …" or "id …") as nmcli
// shows it, secrets included, without escapes; "<no connection: …>" when
// nmcli knows no such connection.
std::string nmcliValue(const std::string& connection, const std::string& property);

// The YAML file at `path` as a YAML parser reads it, as compact sorted JSON.
std::string yamlAsJson(const std::string& path);
// Runs `cloud-init schema` on a cloud-init drop-in (as user data, which needs
// the marker line a drop-in goes without); its exit status, output in `out`.
int cloudInitSchema(const std::string& path, std::string& out);

// `busctl get-property` of the space-separated `properties`, asked again
// until the service answers or 10 s pass (a daemon just started may not own
// its name yet); the last answer, or the last error.
std::string busProperties(const std::string& service, const std::string& path, const std::string& interface,
                          const std::string& properties);

// A child process whose output and error output are read as they come; it is
// killed and reaped when the watch ends.
class OutputWatch {
public:
    explicit OutputWatch(const std::vector<std::string>& argv);
    ~OutputWatch();
    OutputWatch(const OutputWatch&) = delete;
    OutputWatch& operator=(const OutputWatch&) = delete;

    // Reads until the output holds `text`, the child closes its output or
    // `timeout` passes; true in the first case.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout);
    const std::string& output() const { return mOutput; }

private:
    pid_t mPid = -1;
    int mFd = -1;
    std::string mOutput;
};

}  // namespace nimbalos::test
