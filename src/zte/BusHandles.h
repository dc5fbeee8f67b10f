#pragma once
// Owning handles for the libdbus objects of the enrollment thread, and a
// method call that waits for its reply without holding any other connection.
#include <atomic>
#include <dbus/dbus.h>
#include <memory>
#include <string>

namespace nimbalos::zte {

struct PrivateConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
struct PendingCallUnref {
    void operator()(DBusPendingCall* p) const { dbus_pending_call_unref(p); }
};

using PrivateConnection = std::unique_ptr<DBusConnection, PrivateConnectionCloser>;
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;
using PendingCallPtr = std::unique_ptr<DBusPendingCall, PendingCallUnref>;

class BusError {
public:
    BusError() { dbus_error_init(&mError); }
    ~BusError() { dbus_error_free(&mError); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    DBusError* get() { return &mError; }
    bool isSet() const { return dbus_error_is_set(&mError); }
    const char* name() const { return mError.name ? mError.name : ""; }
    const char* message() const { return mError.message ? mError.message : ""; }
    void set(const char* name, const char* message);

private:
    DBusError mError;
};

// A connection of the caller's own to the system bus; losing the bus does
// not end the process.
PrivateConnection openPrivateSystemBus(BusError& error);

// Sends `call` on `conn` and waits for its reply for at most `timeoutMs`,
// dispatching `conn` meanwhile; gives up early once `cancelled` is set.
// Null with `error` filled on an error reply, time-out, cancel or lost bus.
MessagePtr callAndWait(DBusConnection* conn, DBusMessage* call, int timeoutMs, const std::atomic<bool>& cancelled,
                       BusError& error);

}  // namespace nimbalos::zte
