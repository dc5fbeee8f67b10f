#pragma once
// Drives zero-touch enrollment on the enrollment thread: listens to
// NetworkManager on a bus connection of its own and, while the recorded state
// allows one, runs enrollment attempts when connectivity comes and when the
// retry schedule says the next one is due.
#include <atomic>
#include <cstdint>
#include <dbus/dbus.h>
#include <optional>
#include <string>

#include "zte/BusHandles.h"
#include "EventLoop.h"
#include "zte/DeviceIdentity.h"
#include "zte/RetrySchedule.h"
#include "zte/ZTELookupClient.h"

namespace nimbalos::zte {

class ConnectivityWatcher {
public:
    static constexpr uint32_t NM_STATE_CONNECTED_GLOBAL = 70;

    ConnectivityWatcher();
    // Tests shorten the schedule's intervals.
    explicit ConnectivityWatcher(const RetryPolicy& policy);
    ~ConnectivityWatcher();
    ConnectivityWatcher(const ConnectivityWatcher&) = delete;
    ConnectivityWatcher& operator=(const ConnectivityWatcher&) = delete;

    // The thread body; returns once stopped or when enrollment cannot start.
    void run();
    // Safe from any thread and from a signal handler, before or during run().
    void stop();
    // Called on the enrollment thread after every change of the recorded
    // enrollment state; set before run().
    void setStateObserver(ZTELookupClient::StateObserver observer);

private:
    void onConnected();
    void attemptEnrollment();
    static DBusHandlerResult signalFilter(DBusConnection* conn, DBusMessage* msg, void* userData);

    bool collectIdentity();
    bool subscribe();
    void queryInitialState();
    DBusHandlerResult recordSignal(DBusMessage* msg);
    void trackOwner(DBusMessage* msg);
    bool fromNetworkManager(DBusMessage* msg, const char* interface) const;
    void onStateChanged(DBusMessage* msg);
    void onPropertiesChanged(DBusMessage* msg);
    void setFullyConnected(bool full);
    void runQueued();
    void runDue();
    bool stateAllowsAttempts();
    void planAfterAttempt(const AttemptReport& report);
    // Takes `at` as the planned attempt and names its delay in the log.
    void plan(std::optional<RetryTime> at, int priority, const std::string& why);
    RetryInput retryInput(RetryTrigger trigger);
    bool stopping() const { return mStopRequested.load(); }

    PrivateConnection mConn;
    // Sleeps until a signal arrives or the planned attempt is due.
    EventLoop mLoop;
    DeviceIdentity mIdentity;
    ZTELookupClient mClient;
    bool mIdentityCollected = false;
    // Collection failed: no attempt in this run.
    bool mNoIdentity = false;

    std::atomic<bool> mStopRequested{false};
    // Unique bus name of NetworkManager's current owner; "" while none.
    std::string mNmOwner;
    // Connectivity events seen by the filter and not yet acted on.
    unsigned mQueuedEvents = 0;
    bool mFullyConnected = false;

    const RetryPolicy mPolicy;
    RetryRandom mRandom;
    // The schedule's memory of this run (see RetryInput).
    AttemptEnd mLastEnd = AttemptEnd::NONE;
    std::optional<RetryTime> mLastAttempt;
    unsigned mFailures = 0;
    std::optional<RetryDelay> mServerHint;
    std::optional<RetryTime> mPlanned;
};

}  // namespace nimbalos::zte
