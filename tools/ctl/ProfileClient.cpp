#include "ProfileClient.h"

#include <dbus/dbus.h>

#include "BusApi.h"

namespace nimbalos::ctl {
namespace {

// Installs run every handler under the daemon's lock; give them time.
constexpr int kCallTimeoutMs = 120000;

struct MsgUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MsgUnref>;

// Owns a DBusError and frees it on every path.
struct BusError {
    DBusError e;
    BusError() { dbus_error_init(&e); }
    ~BusError() { dbus_error_free(&e); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
};

bool appendArgs(DBusMessage* msg, const std::vector<BusArg>& args) {
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    for (const BusArg& arg : args) {
        if (const auto* s = std::get_if<std::string>(&arg)) {
            const char* p = s->c_str();
            if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &p)) return false;
            continue;
        }
        const auto& bytes = std::get<std::vector<uint8_t>>(arg);
        DBusMessageIter sub;
        if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &sub)) return false;
        const uint8_t* data = bytes.data();
        if (!dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size())) ||
            !dbus_message_iter_close_container(&it, &sub))
            return false;
    }
    return true;
}

void readReply(DBusMessage* reply, CallResult& out) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(reply, &it)) return;
    switch (dbus_message_iter_get_arg_type(&it)) {
        case DBUS_TYPE_STRING: {
            const char* s = nullptr;
            dbus_message_iter_get_basic(&it, &s);
            out.text = s ? s : "";
            break;
        }
        case DBUS_TYPE_BOOLEAN: {
            dbus_bool_t b = FALSE;
            dbus_message_iter_get_basic(&it, &b);
            out.flag = b;
            break;
        }
        case DBUS_TYPE_ARRAY: {
            DBusMessageIter sub;
            dbus_message_iter_recurse(&it, &sub);
            while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING) {
                const char* s = nullptr;
                dbus_message_iter_get_basic(&sub, &s);
                out.list.emplace_back(s ? s : "");
                dbus_message_iter_next(&sub);
            }
            break;
        }
        default: break;
    }
}

}  // namespace

void ProfileClient::ConnUnref::operator()(DBusConnection* c) const { dbus_connection_unref(c); }

ProfileClient::ProfileClient() = default;
ProfileClient::~ProfileClient() = default;

bool ProfileClient::connect(CallResult& error) {
    BusError err;
    DBusConnection* conn = dbus_bus_get(DBUS_BUS_SYSTEM, &err.e);
    if (!conn) {
        error.errorName = dbus_error_is_set(&err.e) ? err.e.name : DBUS_ERROR_FAILED;
        error.errorText = dbus_error_is_set(&err.e) ? err.e.message : "cannot connect to the system bus";
        return false;
    }
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    mConn.reset(conn);
    return true;
}

CallResult ProfileClient::call(const char* method, const std::vector<BusArg>& args) {
    return callOn(profile::kServiceName, profile::kObjectPath, profile::kInterface, method, args);
}

CallResult ProfileClient::callOn(const char* destination, const char* path, const char* interface, const char* method,
                                 const std::vector<BusArg>& args) {
    CallResult out;
    Message msg(dbus_message_new_method_call(destination, path, interface, method));
    if (!msg || !appendArgs(msg.get(), args)) {
        out.errorName = DBUS_ERROR_NO_MEMORY;
        out.errorText = "cannot build the call";
        return out;
    }
    BusError err;
    Message reply(dbus_connection_send_with_reply_and_block(mConn.get(), msg.get(), kCallTimeoutMs, &err.e));
    if (!reply) {
        out.errorName = dbus_error_is_set(&err.e) ? err.e.name : DBUS_ERROR_FAILED;
        out.errorText = dbus_error_is_set(&err.e) && err.e.message ? err.e.message : "";
        return out;
    }
    out.ok = true;
    readReply(reply.get(), out);
    return out;
}

}  // namespace nimbalos::ctl
