/*
 * Runs a python3-dbusmock NetworkManager on the system bus and drives it. State changes are method
 * calls to the mock, while signal() goes through a script that can send as somebody else; start()
 * and stop() return only once the bus name has changed hands.
 */
#include "NmMock.h"

#include "BusClient.h"
#include "TestSupport.h"

namespace nimbalos::test {
namespace {

bool mockCall(const std::string& member, uint32_t value) {
    return BusClient().callMethod(kNmName, kNmPath, "org.freedesktop.DBus.Mock", member, {value}).ok;
}

}  // namespace

// exec replaces the shell, so the process that mProcess stops is the mock itself. The log is
// appended to, keeping the output of earlier mocks.
NmMock::NmMock()
    : mProcess({"/bin/sh", "-c",
                "exec /usr/bin/python3 -m dbusmock --system --template networkmanager "
                ">> \"$NIMBAL_SANDBOX_DIR/nm-mock-test.log\" 2>&1"}) {}

// A mock that a previous test stopped may hold the name a moment longer; the
// new one must be the one that answers.
bool NmMock::start() {
    return BusClient().waitForName(kNmName, false) && mProcess.spawn() && BusClient().waitForName(kNmName);
}

bool NmMock::stop() { return mProcess.stop() && BusClient().waitForName(kNmName, false); }

bool NmMock::setState(uint32_t state) { return mockCall("SetGlobalConnectionState", state); }

bool NmMock::setConnectivity(uint32_t connectivity) { return mockCall("SetConnectivity", connectivity); }

// Counts from the lines already logged, so a marker used before in the same test still works.
bool NmMock::settle(const SandboxLog& log, uint32_t marker) {
    const std::string line = "[ZTE watcher] NM state changed: " + std::to_string(marker);
    const std::size_t seen = log.count(line);
    return setState(marker) && log.waitForCount(line, seen + 1) && setState(marker) && log.waitForCount(line, seen + 2);
}

bool NmMock::signal(const std::string& how, const std::string& path, const std::string& interface,
                    const std::string& kind, uint32_t value) {
    return shell("/usr/bin/python3 '" + sourceDir() + "/tests/zte/nm_signal.py' " + how + " '" + path + "' '" +
                 interface + "' " + kind + " " + std::to_string(value)) == 0;
}

}  // namespace nimbalos::test
