#pragma once
// Owning handles for libdbus objects, shared by the service and enrollment,
// so every path drops its references and frees its errors.
#include <dbus/dbus.h>
#include <memory>

#include "base/Handles.h"

namespace nimbalos {

// Drops one reference and never closes: right for the shared bus connection.
using SharedConnectionPtr = Owned<DBusConnection, dbus_connection_unref>;
using MessagePtr = Owned<DBusMessage, dbus_message_unref>;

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
    void set(const char* name, const char* message) {
        dbus_error_free(&mError);
        dbus_set_error(&mError, name, "%s", message);
    }

private:
    DBusError mError;
};

}  // namespace nimbalos
