#pragma once
// Drives zero-touch enrollment on the enrollment thread: listens to
// NetworkManager on a bus connection of its own and, on full connectivity,
// runs an enrollment attempt when the recorded state allows one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <dbus/dbus.h>
#include <optional>
#include <string>

#include "BusHandles.h"
#include "DeviceIdentity.h"
#include "ZTELookupClient.h"

namespace nimbalos::zte {

class ConnectivityWatcher {
public:
    static constexpr uint32_t NM_STATE_CONNECTED_GLOBAL = 70;

    ConnectivityWatcher();
    // Tests shorten the first retry interval; it still doubles up to one hour.
    explicit ConnectivityWatcher(std::chrono::milliseconds retryBase);
    ~ConnectivityWatcher();
    ConnectivityWatcher(const ConnectivityWatcher&) = delete;
    ConnectivityWatcher& operator=(const ConnectivityWatcher&) = delete;

    // The thread body; returns once stopped or when enrollment cannot start.
    void run();
    // Safe from any thread and from a signal handler, before or during run().
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    void onConnected();
    void attemptEnrollment();
    static DBusHandlerResult signalFilter(DBusConnection* conn, DBusMessage* msg, void* userData);

    bool subscribe();
    void queryInitialState();
    DBusHandlerResult recordSignal(DBusMessage* msg);
    void trackOwner(DBusMessage* msg);
    bool fromNetworkManager(DBusMessage* msg, const char* interface) const;
    void onStateChanged(DBusMessage* msg);
    void onPropertiesChanged(DBusMessage* msg);
    void setFullyConnected(bool full);
    void runQueued();
    bool stopping() const { return mStopRequested.load(); }

    PrivateConnection mConn;
    std::atomic<bool> mRunning{false};
    DeviceIdentity mIdentity;
    ZTELookupClient mClient;
    bool mIdentityCollected = false;

    std::atomic<bool> mStopRequested{false};
    // Unique bus name of NetworkManager's current owner; "" while none.
    std::string mNmOwner;
    // Connectivity events seen by the filter and not yet acted on.
    unsigned mQueuedEvents = 0;
    bool mFullyConnected = false;
    const std::chrono::milliseconds mRetryBase;
    std::chrono::milliseconds mRetryDelay;
    std::optional<Clock::time_point> mRetryAt;
};

}  // namespace nimbalos::zte
