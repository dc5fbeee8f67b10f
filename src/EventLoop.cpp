/*
 * Runs one thread's poll loop over an eventfd, the bus socket and further descriptors, with the
 * earliest timer as the poll timeout. Each turn drains the eventfd, serves the bus, calls the
 * readable watches, then runs due timers and the after-turn work. Timer and watch callbacks run on
 * that thread, while other threads reach it through the eventfd, the stop flag and the locked
 * timer list. Connection and watches must be set before run(), which builds its poll set once.
 */
#include "EventLoop.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>

namespace nimbalos {

EventLoop::EventLoop() : mWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void EventLoop::wake() {
    const uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong here.
    [[maybe_unused]] const ssize_t n = ::write(mWake.get(), &one, sizeof one);
}

void EventLoop::stop() {
    // The flag goes first: a loop woken before it was set could find nothing to do and sleep
    // again.
    mStopped = true;
    wake();
}

void EventLoop::wakeFromBus(void* loop) { static_cast<EventLoop*>(loop)->wake(); }

void EventLoop::dispatchStatusChanged(DBusConnection*, DBusDispatchStatus status, void* loop) {
    // libdbus forbids dispatching from inside this callback, so it only wakes the loop, which
    // dispatches in its next turn.
    if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<EventLoop*>(loop)->wake();
}

void EventLoop::attach(DBusConnection* conn) {
    mConn = conn;
    dbus_connection_set_wakeup_main_function(conn, &EventLoop::wakeFromBus, this, nullptr);
    dbus_connection_set_dispatch_status_function(conn, &EventLoop::dispatchStatusChanged, this, nullptr);
}

void EventLoop::watch(int fd, Callback onReadable) { mWatches.push_back({fd, std::move(onReadable)}); }

EventLoop::TimerId EventLoop::addTimer(Callback onDue) {
    std::lock_guard<std::mutex> guard(mTimersLock);
    mTimers.push_back({std::move(onDue)});
    return mTimers.size() - 1;
}

void EventLoop::arm(TimerId timer, Clock::time_point due) {
    {
        std::lock_guard<std::mutex> guard(mTimersLock);
        mTimers[timer].armed = true;
        mTimers[timer].due = due;
    }
    // A sleeping poll still has the old timeout; waking it makes the loop compute a new one.
    // Disarming needs no wake, as it costs at most one idle turn.
    wake();
}

void EventLoop::disarm(TimerId timer) {
    std::lock_guard<std::mutex> guard(mTimersLock);
    mTimers[timer].armed = false;
}

int EventLoop::waitMs() {
    std::lock_guard<std::mutex> guard(mTimersLock);
    bool any = false;
    Clock::time_point earliest{};
    for (const Timer& t : mTimers) {
        if (!t.armed || (any && t.due >= earliest)) continue;
        earliest = t.due;
        any = true;
    }
    if (!any) return -1;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the timer is due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
    if (left <= 0) return 0;
    // poll takes an int; a later wait simply turns once more.
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

void EventLoop::runDueTimers() {
    std::vector<TimerId> due;
    {
        std::lock_guard<std::mutex> guard(mTimersLock);
        const Clock::time_point now = Clock::now();
        for (TimerId i = 0; i < mTimers.size(); ++i) {
            if (!mTimers[i].armed || mTimers[i].due > now) continue;
            // Cleared before the callback runs, so a timer armed again from its own callback stays
            // armed, for a later turn.
            mTimers[i].armed = false;
            due.push_back(i);
        }
    }
    // Outside the lock: a callback may arm its timer again.
    for (TimerId i : due) mTimers[i].onDue();
}

bool EventLoop::serveBus() {
    if (mConn == nullptr) return true;
    dbus_connection_read_write(mConn, 0);
    while (!mStopped && dbus_connection_dispatch(mConn) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    if (dbus_connection_has_messages_to_send(mConn)) dbus_connection_flush(mConn);
    return dbus_connection_get_is_connected(mConn);
}

void EventLoop::finishTurn() {
    runDueTimers();
    if (mAfterTurn) mAfterTurn();
}

void EventLoop::drainWake() {
    uint64_t count = 0;
    while (::read(mWake.get(), &count, sizeof count) > 0) {
    }
}

void EventLoop::run() {
    if (mStopped) return;
    int busFd = -1;
    if (mConn != nullptr && !dbus_connection_get_unix_fd(mConn, &busFd)) busFd = -1;
    std::vector<pollfd> fds;
    fds.push_back({mWake.get(), POLLIN, 0});
    if (busFd >= 0) fds.push_back({busFd, POLLIN, 0});
    const std::size_t firstWatch = fds.size();
    for (const Watch& w : mWatches) fds.push_back({w.fd, POLLIN, 0});
    // What was queued or read before the first wait is served, and the work
    // it brings done, before the first wait: a message already read off the
    // socket never makes it readable again.
    serveBus();
    finishTurn();
    while (!mStopped) {
        // An interrupted poll does not fill in the results, and that turn goes on, so old ones
        // must not remain.
        for (pollfd& p : fds) p.revents = 0;
        if (::poll(fds.data(), fds.size(), waitMs()) < 0 && errno != EINTR) break;
        if (mStopped) break;
        // Drained before the work: a wake that arrives during the work then ends the next wait at
        // once.
        if (fds[0].revents != 0) drainWake();
        if (!serveBus()) break;
        for (std::size_t i = firstWatch; i < fds.size(); ++i)
            if (fds[i].revents != 0) mWatches[i - firstWatch].onReadable();
        finishTurn();
    }
}

}  // namespace nimbalos
