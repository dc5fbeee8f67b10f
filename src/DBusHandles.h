#pragma once
// Owning handles for libdbus objects, so every path drops its references.
#include <dbus/dbus.h>
#include <memory>

namespace nimbalos {

// Drops one reference; never closes, so it suits the shared bus connection.
struct ConnectionUnref {
    void operator()(DBusConnection* c) const { dbus_connection_unref(c); }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};

using SharedConnectionPtr = std::unique_ptr<DBusConnection, ConnectionUnref>;
using DBusMessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

class DBusErrorHolder {
public:
    DBusErrorHolder() { dbus_error_init(&mError); }
    ~DBusErrorHolder() { dbus_error_free(&mError); }
    DBusErrorHolder(const DBusErrorHolder&) = delete;
    DBusErrorHolder& operator=(const DBusErrorHolder&) = delete;

    DBusError* get() { return &mError; }
    bool isSet() const { return dbus_error_is_set(&mError); }
    const char* message() const { return mError.message ? mError.message : ""; }

private:
    DBusError mError;
};

}  // namespace nimbalos
