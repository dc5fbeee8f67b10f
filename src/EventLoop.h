#pragma once
// The main thread's one wait: the bus connection, further descriptors and
// timers, woken by another thread or a signal handler through an eventfd.
// It sleeps until something is due, never on a fixed tick.
#include <atomic>
#include <chrono>
#include <dbus/dbus.h>
#include <functional>
#include <mutex>
#include <vector>

#include "base/UniqueFd.h"

namespace nimbalos {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void()>;
    using TimerId = std::size_t;

    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Makes the current or next wait return. Async-signal-safe and callable
    // from any thread.
    void wake();
    // Ends run() at its next turn, or at once when it has not begun. Async-signal-safe.
    void stop();
    bool stopped() const { return mStopped; }

    // Serves `conn` from run(): reads and dispatches what arrives, writes
    // what is queued; sends queued by other threads wake the loop.
    void attach(DBusConnection* conn);
    // `onReadable` runs on the loop's thread whenever `fd` has input.
    void watch(int fd, Callback onReadable);
    // A timer that runs `onDue` once each time it is armed and comes due.
    TimerId addTimer(Callback onDue);
    // Callable from any thread; arming again moves the time.
    void arm(TimerId timer, Clock::time_point due);
    void disarm(TimerId timer);
    // Runs after each turn's work, before the next wait; the first time
    // before the first wait.
    void afterTurn(Callback callback) { mAfterTurn = std::move(callback); }

    // Waits and serves until stop().
    void run();

private:
    struct Watch {
        int fd;
        Callback onReadable;
    };
    struct Timer {
        Callback onDue;
        bool armed = false;
        Clock::time_point due{};
    };

    static void wakeFromBus(void* loop);
    static void dispatchStatusChanged(DBusConnection*, DBusDispatchStatus status, void* loop);
    // Milliseconds until the earliest armed timer; -1 when none is armed.
    int waitMs();
    void runDueTimers();
    // The end of every turn: due timers, then the after-turn work.
    void finishTurn();
    // False once the connection is gone: nothing more can arrive.
    bool serveBus();
    void drainWake();

    UniqueFd mWake;
    std::atomic<bool> mStopped{false};
    DBusConnection* mConn = nullptr;
    std::vector<Watch> mWatches;
    std::mutex mTimersLock;
    std::vector<Timer> mTimers;
    Callback mAfterTurn;
};

}  // namespace nimbalos
