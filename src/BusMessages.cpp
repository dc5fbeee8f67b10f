/*
 * Turns the arguments of a bus call into plain C++ values, and plain values into one reply. The
 * argument readers only report absent, present or too long and leave the answer to their caller.
 * Each typed reply passes a size estimate and a small filler to one shared sender, which checks
 * the size, builds the message and queues it. Error replies do not go through that sender, so a
 * refused reply cannot recurse. The standard interfaces are answered with these same functions.
 */
#include "BusMessages.h"

#include <cstring>

#include "DBusHandles.h"
#include "InterfaceXml.h"
#include "Log.h"

namespace nimbalos::profile {
namespace {

// How much of an over-long name an error text repeats.
constexpr std::size_t kShownNameBytes = 64;

// The first bytes of a UTF-8 text, cut at a character boundary (a reply
// text must stay UTF-8), and "..." after them.
std::string shortened(const char* text) {
    // n never passes the terminator, so text[n] can be read. With a two-byte character at offsets
    // 63 and 64, n starts at 64, finds a continuation byte there and drops to 63, which leaves
    // that character out whole.
    std::size_t n = strnlen(text, kShownNameBytes);
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text, n) + "...";
}

// The stock system bus drops a connection that sends a message over 32 MiB,
// and the daemon would leave with it; the margin covers the header fields.
constexpr std::size_t kMaxReplyBody = (32u << 20) - (64u << 10);

// Creates the method return, lets `append` fill it with about `bodyBytes`
// and sends it; a body too large for the bus is answered with an error.
template <typename Append>
bool sendReply(DBusConnection* conn, DBusMessage* msg, std::size_t bodyBytes, Append append) {
    // The bound is 33554432 - 65536 = 33488896 bytes, tested before any memory is taken for the
    // reply.
    if (bodyBytes > kMaxReplyBody) {
        sendErrorReply(conn, msg, DBUS_ERROR_LIMITS_EXCEEDED, "The reply would exceed the bus's message size limit.");
        return false;
    }
    MessagePtr reply(dbus_message_new_method_return(msg));
    DBusMessageIter it;
    if (reply) dbus_message_iter_init_append(reply.get(), &it);
    // The iterator is set up only when the reply exists, so the null test has to come first. A
    // half-filled reply is dropped here unsent, and the caller still gets one answer.
    if (!reply || !append(&it)) {
        sendErrorReply(conn, msg, DBUS_ERROR_NO_MEMORY, "Not enough memory to build the reply.");
        return false;
    }
    // This only queues the message: true does not mean delivered. libdbus takes its own reference,
    // so the handle may drop its one on return.
    return dbus_connection_send(conn, reply.get(), nullptr);
}

// The standard interfaces of the service's object, as libdbus and the
// service answer them.
constexpr const char kStandardInterfacesXml[] = R"xml(  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping"/>
    <method name="GetMachineId">
      <arg name="machine_uuid" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
)xml";

// The object's whole introspection data: the installed interface file with
// the standard interfaces added to its node.
const std::string& introspectionXml() {
    static const std::string kXml = [] {
        std::string xml = kInterfaceXml;
        // The last closing tag is the root node's, so the additions land in the root even if the
        // file has child nodes. Without such a tag the text is served unchanged.
        const size_t end = xml.rfind("</node>");
        if (end != std::string::npos) xml.insert(end, kStandardInterfacesXml);
        return xml;
    }();
    return kXml;
}

bool replyNoProperties(DBusConnection* conn, DBusMessage* msg) {
    // An empty dictionary takes 8 bytes: a four-byte length, then padding to the eight-byte
    // boundary on which its entries would start.
    return sendReply(conn, msg, 8, [](DBusMessageIter* it) {
        DBusMessageIter dict;
        if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict)) return false;
        return static_cast<bool>(dbus_message_iter_close_container(it, &dict));
    });
}

}  // namespace

Arg stringArg(DBusMessage* msg, int index, std::string& out, std::size_t limit) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it)) return Arg::ABSENT;
    // The index counts from zero. Running out of arguments on the way is the same as a missing
    // one.
    for (int i = 0; i < index; ++i)
        if (!dbus_message_iter_next(&it)) return Arg::ABSENT;
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return Arg::ABSENT;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    if (text == nullptr) text = "";
    // Looks at no more than limit + 1 bytes. With a limit of 10, a text of 10 bytes passes, and
    // one of 11 or of a million stops the scan at 11.
    if (strnlen(text, limit + 1) > limit) {
        out = shortened(text);
        return Arg::TOO_LONG;
    }
    out = text;
    return Arg::PRESENT;
}

Arg byteArrayArg(DBusMessage* msg, std::vector<uint8_t>& out, std::size_t limit) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it)) return Arg::ABSENT;
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_BYTE)
        return Arg::ABSENT;
    DBusMessageIter elements;
    dbus_message_iter_recurse(&it, &elements);
    const uint8_t* bytes = nullptr;
    int count = 0;
    // An empty array has no first element to read, so the count stays 0 and the result is PRESENT
    // with an empty vector.
    if (dbus_message_iter_get_arg_type(&elements) == DBUS_TYPE_BYTE)
        dbus_message_iter_get_fixed_array(&elements, &bytes, &count);
    // Up to here `bytes` points into the message itself; the copy is made only once the count is
    // within the limit, and `out` is untouched otherwise.
    if (static_cast<std::size_t>(count) > limit) return Arg::TOO_LONG;
    out.assign(bytes, bytes + count);
    return Arg::PRESENT;
}

// Logs first, so the line is there even when no memory is left for the reply, in which case none
// is sent.
void sendErrorReply(DBusConnection* conn, DBusMessage* msg, const char* name, const std::string& message) {
    logMsg(LOG_WARNING, "nimbalprofiled: error %s: %s", name, message.c_str());
    MessagePtr reply(dbus_message_new_error(msg, name, message.c_str()));
    if (reply) dbus_connection_send(conn, reply.get(), nullptr);
}

bool replyString(DBusConnection* conn, DBusMessage* msg, const std::string& value) {
    // The 5 bytes are the four-byte length and the terminator: "abc" takes 4 + 3 + 1 = 8.
    return sendReply(conn, msg, value.size() + 5, [&](DBusMessageIter* it) {
        const char* text = value.c_str();
        return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &text);
    });
}

bool replyBool(DBusConnection* conn, DBusMessage* msg, bool value) {
    return sendReply(conn, msg, 4, [&](DBusMessageIter* it) {
        // libdbus reads a four-byte dbus_bool_t through the pointer, so the address of a one-byte
        // bool would not do.
        const dbus_bool_t b = value ? TRUE : FALSE;
        return dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &b);
    });
}

bool replyStrings(DBusConnection* conn, DBusMessage* msg, const std::vector<std::string>& values) {
    std::size_t bytes = 4;
    // The 8 is 4 for the length, 1 for the terminator and at most 3 of padding, so the sum is
    // never too low.
    for (const std::string& v : values) bytes += v.size() + 8;  // length, terminator, padding
    return sendReply(conn, msg, bytes, [&](DBusMessageIter* it) {
        DBusMessageIter array;
        if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &array)) return false;
        bool ok = true;
        for (const std::string& v : values) {
            const char* text = v.c_str();
            ok = ok && dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &text);
        }
        // After a failed append the container must be abandoned, not closed, before the message is
        // dropped.
        if (!ok) {
            dbus_message_iter_abandon_container(it, &array);
            return false;
        }
        return static_cast<bool>(dbus_message_iter_close_container(it, &array));
    });
}

bool replyEmpty(DBusConnection* conn, DBusMessage* msg) {
    return sendReply(conn, msg, 0, [](DBusMessageIter*) { return true; });
}

// True means the call was taken, even if its reply could not be sent, so the caller must not
// answer it again.
bool answerStandardInterfaces(DBusConnection* conn, DBusMessage* msg) {
    if (dbus_message_is_method_call(msg, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
        replyString(conn, msg, introspectionXml());
        return true;
    }
    if (dbus_message_is_method_call(msg, DBUS_INTERFACE_PROPERTIES, "GetAll")) {
        replyNoProperties(conn, msg);
        return true;
    }
    if (dbus_message_is_method_call(msg, DBUS_INTERFACE_PROPERTIES, "Get") ||
        dbus_message_is_method_call(msg, DBUS_INTERFACE_PROPERTIES, "Set")) {
        sendErrorReply(conn, msg, DBUS_ERROR_UNKNOWN_PROPERTY, "The service's interfaces have no properties.");
        return true;
    }
    return false;
}

}  // namespace nimbalos::profile
