#pragma once
// Owning handles for the libdbus objects of the enrollment thread, and a
// method call that waits for its reply without holding any other connection.
#include <atomic>
#include <dbus/dbus.h>
#include <memory>
#include <string>

#include "DBusHandles.h"

namespace nimbalos::zte {

inline void closePrivateConnection(DBusConnection* c) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

using PrivateConnection = Owned<DBusConnection, closePrivateConnection>;
using nimbalos::BusError;
using nimbalos::MessagePtr;
using PendingCallPtr = Owned<DBusPendingCall, dbus_pending_call_unref>;

// A connection of the caller's own to the system bus; losing the bus does
// not end the process.
PrivateConnection openPrivateSystemBus(BusError& error);

// Sends `call` on `conn` and waits for its reply for at most `timeoutMs`,
// dispatching `conn` meanwhile; gives up early once `cancelled` is set.
// Null with `error` filled on an error reply, time-out, cancel or lost bus.
MessagePtr callAndWait(DBusConnection* conn, DBusMessage* call, int timeoutMs, const std::atomic<bool>& cancelled,
                       BusError& error);

}  // namespace nimbalos::zte
