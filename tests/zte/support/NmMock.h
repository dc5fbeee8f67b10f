#pragma once
// The NetworkManager stand-in of the enrollment tests (python3-dbusmock's
// template on the sandbox's bus): the sandbox's own (--nm-mock) or one
// started and stopped by the test.
#include <cstdint>
#include <string>

#include "DaemonHarness.h"
#include "SandboxLog.h"

namespace nimbalos::test {

inline constexpr const char* kNmName = "org.freedesktop.NetworkManager";
inline constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";

class NmMock {
public:
    NmMock();
    // A mock of the test's own; false when it did not get the name in time.
    bool start();
    bool stop();

    // Sets the State property and emits StateChanged (NM_STATE_*, 70 = full).
    static bool setState(uint32_t state);
    // Sets the Connectivity property, which emits PropertiesChanged (4 = full).
    static bool setConnectivity(uint32_t connectivity);
    // Sets the state `marker` twice, each time waiting for the watcher's
    // line: the watcher logs a signal while it reads its batch and handles
    // the batch's events when the batch is read, so only the second line
    // shows that everything sent before the first has been handled.
    static bool settle(const SandboxLog& log, uint32_t marker);
    // Sends a signal through tests/zte/nm_signal.py (see there).
    static bool signal(const std::string& how, const std::string& path, const std::string& interface,
                       const std::string& kind, uint32_t value);

private:
    DaemonHarness mProcess;
};

}  // namespace nimbalos::test
