#pragma once
// Reading a call's arguments and sending its one reply, and the standard
// interfaces of the service's object (introspection, properties).
#include <cstddef>
#include <cstdint>
#include <dbus/dbus.h>
#include <string>
#include <vector>

namespace nimbalos::profile {

// Arguments are read leniently: a missing argument and one of another type
// are both simply absent. One over its bound is not copied, so it costs
// nothing however large the caller made it.
enum class Arg { ABSENT, PRESENT, TOO_LONG };

// A string argument of at most `limit` bytes; a longer one gives TOO_LONG
// and, in `out`, its beginning for an error text.
Arg stringArg(DBusMessage* msg, int index, std::string& out, std::size_t limit);
Arg byteArrayArg(DBusMessage* msg, std::vector<uint8_t>& out, std::size_t limit);

void sendErrorReply(DBusConnection* conn, DBusMessage* msg, const char* name, const std::string& message);
bool replyString(DBusConnection* conn, DBusMessage* msg, const std::string& value);
bool replyBool(DBusConnection* conn, DBusMessage* msg, bool value);
bool replyStrings(DBusConnection* conn, DBusMessage* msg, const std::vector<std::string>& values);
bool replyEmpty(DBusConnection* conn, DBusMessage* msg);

// Answers Introspect with the installed interface description and the
// standard interfaces, and the property calls (the object has none); false
// for any other call.
bool answerStandardInterfaces(DBusConnection* conn, DBusMessage* msg);

}  // namespace nimbalos::profile
