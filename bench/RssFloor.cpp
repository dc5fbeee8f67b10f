// The daemon's memory floor: the same libraries and the same process-wide
// start-up (syslog, a system-bus connection, a second thread), then nothing
// but waiting for SIGTERM. Its RSS is what the daemon would cost before any
// work of its own. libcurl is not among them: the daemon opens it only while
// an enrollment attempt is due.
#include <csignal>
#include <dbus/dbus.h>
#include <openssl/crypto.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>
#include <yaml.h>

int main() {
    openlog("nimbal_rss_floor", LOG_PID, LOG_DAEMON);
    // Named so that the libraries stay linked whatever the linker's defaults.
    syslog(LOG_INFO, "libyaml %s, %s", yaml_get_version_string(), OpenSSL_version(OPENSSL_VERSION));
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
    if (bus == nullptr) return 1;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::thread idle([&stop] {
        int signal = 0;
        sigwait(&stop, &signal);
    });
    sd_notify(0, "READY=1");
    idle.join();
    dbus_connection_unref(bus);
    return 0;
}
