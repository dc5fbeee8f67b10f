/*
 * Opens a private system bus connection and makes method calls that a flag can abandon. The wait
 * dispatches the connection, so its filters can run before the reply is returned.
 */
#include "zte/BusHandles.h"

#include <algorithm>
#include <chrono>

namespace nimbalos::zte {

PrivateConnection openPrivateSystemBus(BusError& error) {
    PrivateConnection conn(dbus_bus_get_private(DBUS_BUS_SYSTEM, error.get()));
    // libdbus would otherwise exit the process when this connection drops.
    if (conn) dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
    return conn;
}

MessagePtr callAndWait(DBusConnection* conn, DBusMessage* call, int timeoutMs, const std::atomic<bool>& cancelled,
                       BusError& error) {
    using Clock = std::chrono::steady_clock;
    DBusPendingCall* raw = nullptr;
    // On a closed connection libdbus reports success but leaves the pending call null, hence both
    // tests.
    if (!dbus_connection_send_with_reply(conn, call, &raw, timeoutMs) || raw == nullptr) {
        error.set(DBUS_ERROR_DISCONNECTED, "not connected to the bus");
        return nullptr;
    }
    PendingCallPtr pending(raw);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Short waits, so a stop request is seen within one of them.
    constexpr long kSliceMs = 100;
    while (!dbus_pending_call_get_completed(pending.get())) {
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (cancelled || left <= 0) {
            dbus_pending_call_cancel(pending.get());
            error.set(DBUS_ERROR_NO_REPLY, cancelled ? "call abandoned: stopping" : "no reply in time");
            return nullptr;
        }
        // A reply that came in before the connection dropped still counts. With 250 ms left on a
        // quiet bus, the waits are 100, 100 and about 50 ms.
        if (!dbus_connection_read_write_dispatch(conn, static_cast<int>(std::min(left, kSliceMs))) &&
            !dbus_pending_call_get_completed(pending.get())) {
            error.set(DBUS_ERROR_DISCONNECTED, "lost the bus connection");
            return nullptr;
        }
    }
    MessagePtr reply(dbus_pending_call_steal_reply(pending.get()));
    if (!reply) {
        error.set(DBUS_ERROR_NO_REPLY, "no reply");
        return nullptr;
    }
    // An error reply is a message too; it becomes `error` and a null result.
    if (dbus_set_error_from_message(error.get(), reply.get())) return nullptr;
    return reply;
}

}  // namespace nimbalos::zte
