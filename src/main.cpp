#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <thread>

#include "Log.h"
#include "NimbalProfileService.h"
#include "payloads/PayloadHandler.h"
#include "payloads/PayloadHandlers.h"
#include "zte/ConnectivityWatcher.h"

using nimbalos::logMsg;
using nimbalos::profile::NimbalProfileService;
using nimbalos::zte::ConnectivityWatcher;

namespace {

// Reachable from the signal handler only; the objects live on main's stack.
std::atomic<NimbalProfileService*> gService{nullptr};
volatile std::sig_atomic_t gStopSignal = 0;

// Only flags are touched here: logging and notifying are not
// async-signal-safe, so main does both once the service loop has returned.
void onStopSignal(int signal) {
    gStopSignal = signal;
    if (NimbalProfileService* service = gService.load()) service->stop();
}

void installStopHandler() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main() {
    openlog("nimbalprofiled", LOG_PID | LOG_CONS, LOG_DAEMON);
    logMsg(LOG_INFO, "nimbalprofiled starting");
    nimbalos::profile::PayloadHandlerRegistry::registerAll();
    installStopHandler();
    // The unit makes the runtime directory; started outside it, the daemon
    // makes its own, so that its writes are recorded there as they are named.
    ::mkdir("/run/nimbalprofiled", 0755);
    // A killed predecessor may have left a write between naming and renaming.
    nimbalos::profile::clearInterruptedWrites();
    {
        NimbalProfileService service;
        gService = &service;
        // A signal during start-up came before the handler could reach the service.
        if (gStopSignal) service.stop();
        service.installPreinstalled();

        // Declared after the service, so it is destroyed before it. A stop
        // signal reaches it through main once the service loop has returned
        // (within its 100 ms turn), after the signal line.
        ConnectivityWatcher watcher;
        if (gStopSignal) watcher.stop();
        watcher.setStateObserver([&service](nimbalos::zte::EnrollmentState state, const std::string&) {
            service.emitSignal(nimbalos::profile::kSignalEnrollmentStateChanged, {nimbalos::zte::stateText(state)});
        });
        std::thread enrollment([&watcher] {
            logMsg(LOG_INFO, "nimbalprofiled: ZTE watcher thread starting");
            watcher.run();
            logMsg(LOG_INFO, "nimbalprofiled: ZTE watcher thread stopped");
        });

        service.run();
        if (const int signal = gStopSignal) {
            logMsg(LOG_INFO, "nimbalprofiled: signal %d — stopping", signal);
            sd_notify(0, "STOPPING=1");
        }

        watcher.stop();
        if (enrollment.joinable()) enrollment.join();
        gService = nullptr;
        logMsg(LOG_INFO, "nimbalprofiled stopped");
        closelog();
    }
    return 0;
}
