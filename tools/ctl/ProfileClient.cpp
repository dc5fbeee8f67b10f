/*
 * Talks to the daemon over the system bus with libdbus and turns its replies and signals into
 * plain values. connect must succeed before any other method, since they use mConn unchecked.
 * Calls build a message, block for the reply and copy its first argument into a CallResult. For
 * signals, subscribe installs the match rules and then learns the owner; after that the caller
 * waits on fd and drains the queue with receive, which keeps mOwner up to date as it goes.
 */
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

// Each element becomes one argument of the message, a string as "s" and a byte vector as "ay".
// False means that libdbus could not append, and the half-built message must not be sent.
bool appendArgs(DBusMessage* msg, const std::vector<BusArg>& args) {
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    for (const BusArg& arg : args) {
        if (const auto* s = std::get_if<std::string>(&arg)) {
            // libdbus takes the address of the value, which for a string is a pointer to the char
            // pointer. The fixed array below follows the same convention.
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

// Arguments of other types are left out, so later strings move up one place. The continue jumps to
// the loop condition, which still advances the iterator.
std::vector<std::string> stringArgs(DBusMessage* msg) {
    std::vector<std::string> out;
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it)) return out;
    do {
        if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) continue;
        const char* s = nullptr;
        dbus_message_iter_get_basic(&it, &s);
        out.emplace_back(s ? s : "");
    } while (dbus_message_iter_next(&it));
    return out;
}

// The type of the first argument decides which field is filled; further arguments are ignored. An
// empty reply or another type leaves the defaults, and the call still counts as ok.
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
            // libdbus writes a four-byte dbus_bool_t, which would overrun a C++ bool.
            dbus_bool_t b = FALSE;
            dbus_message_iter_get_basic(&it, &b);
            out.flag = b;
            break;
        }
        case DBUS_TYPE_ARRAY: {
            DBusMessageIter sub;
            dbus_message_iter_recurse(&it, &sub);
            // The type reads as invalid at the end of the array, so an empty array gives an empty
            // list, and an array of another element type does too.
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

// The connection from dbus_bus_get is shared within the process, so it is released by dropping the
// reference and must not be closed.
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
    // libdbus would by default end the process when the bus goes away. With that off, receive can
    // report the loss to its caller.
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
    // An error reply from the peer also comes back as null with err set, so refusals, timeouts and
    // a lost bus take the same path below. Signals that arrive during the wait stay queued for
    // receive.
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

bool ProfileClient::subscribe(CallResult& error) {
    const std::string service = std::string("sender='") + profile::kServiceName + "'";
    // The first rule admits the service's own signals, the second the bus daemon's notice that the
    // owner of this one name has changed.
    const std::string rules[] = {
        "type='signal'," + service + ",path='" + profile::kObjectPath + "',interface='" + profile::kInterface + "'",
        std::string("type='signal',sender='" DBUS_SERVICE_DBUS "',path='" DBUS_PATH_DBUS
                    "',interface='" DBUS_INTERFACE_DBUS "',member='NameOwnerChanged',arg0='") +
            profile::kServiceName + "'",
    };
    for (const std::string& rule : rules) {
        BusError err;
        // Passing an error makes this call wait for the bus to answer, so the rule is in force
        // once it returns without one.
        dbus_bus_add_match(mConn.get(), rule.c_str(), &err.e);
        if (dbus_error_is_set(&err.e)) {
            error.errorName = err.e.name;
            error.errorText = err.e.message ? err.e.message : "";
            return false;
        }
    }
    // Asked after the owner changes are subscribed, so none is missed between.
    const CallResult owner = callOn(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner",
                                    {std::string(profile::kServiceName)});
    // A service that is not running is no failure: owner.text is empty then, and mOwner stays ""
    // until NameOwnerChanged names an owner.
    if (!owner.ok && owner.errorName != DBUS_ERROR_NAME_HAS_NO_OWNER) {
        error = owner;
        return false;
    }
    mOwner = owner.text;
    return true;
}

int ProfileClient::fd() const {
    int fd = -1;
    return dbus_connection_get_unix_fd(mConn.get(), &fd) ? fd : -1;
}

bool ProfileClient::receive(std::vector<BusSignal>& out) {
    DBusConnection* conn = mConn.get();
    // A timeout of 0 moves what is ready into the queue without blocking; the loop below then
    // empties the queue.
    dbus_connection_read_write(conn, 0);
    while (Message msg{dbus_connection_pop_message(conn)}) {
        DBusMessage* m = msg.get();
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) continue;
        if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
            dbus_message_has_sender(m, DBUS_SERVICE_DBUS)) {
            const std::vector<std::string> args = stringArgs(m);
            // The arguments are name, old owner and new owner. A restart from ":1.7" to ":1.9"
            // sets mOwner to ":1.9", an exit sets it to "". Messages are handled in arrival order,
            // so signals after the change are held against the new owner.
            if (args.size() == 3 && args[0] == profile::kServiceName) mOwner = args[2];
            continue;
        }
        // Messages carry the sender's unique name and not the service's well-known one, hence the
        // comparison with mOwner.
        if (mOwner.empty() || !dbus_message_has_sender(m, mOwner.c_str()) ||
            !dbus_message_has_interface(m, profile::kInterface) || !dbus_message_has_path(m, profile::kObjectPath))
            continue;
        const char* member = dbus_message_get_member(m);
        out.push_back({member ? member : "", stringArgs(m)});
    }
    // Checked after draining, so signals that came before the loss are still in out when this is
    // false.
    return dbus_connection_get_is_connected(conn);
}

}  // namespace nimbalos::ctl
