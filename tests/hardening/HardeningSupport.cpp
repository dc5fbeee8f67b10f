/*
 * Sends batches of D-Bus calls down a private system bus connection, tallies what comes back, and
 * reads process and directory state for checks on memory and unfinished writes. A batch starts as
 * messages from serviceCall, goes through CallPipe::send, and ends as a Replies that callers can
 * sum and print. The probes of /proc and the directory tree share no state with the pipe and
 * report failure as zero, false or a shorter set.
 */
#include "HardeningSupport.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "BusClient.h"

namespace nimbalos::test {

Message serviceCall(const std::string& member, const std::string& interface) {
    // libdbus takes a null interface as a missing field, while an empty string is not a valid
    // interface name.
    return Message(dbus_message_new_method_call(kServiceName, kObjectPath,
                                                interface.empty() ? nullptr : interface.c_str(), member.c_str()));
}

Replies& Replies::operator+=(const Replies& other) {
    sent += other.sent;
    returns += other.returns;
    errors += other.errors;
    unanswered += other.unanswered;
    extra += other.extra;
    for (const auto& [name, n] : other.errorNames) errorNames[name] += n;
    return *this;
}

std::string Replies::describe() const {
    std::ostringstream out;
    out << sent << " sent, " << returns << " returns, " << errors << " errors, " << unanswered << " unanswered, "
        << extra << " extra;";
    for (const auto& [name, n] : errorNames) out << " " << name << " x" << n;
    return out.str();
}

CallPipe::CallPipe() {
    DBusError error;
    dbus_error_init(&error);
    mConn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    // Bus connections by default end the whole process on disconnect; turned off so that losing
    // the bus only ends the loop in send.
    if (mConn) dbus_connection_set_exit_on_disconnect(mConn, FALSE);
}

CallPipe::~CallPipe() {
    if (!mConn) return;
    // A private connection must be closed before its last reference is dropped.
    dbus_connection_close(mConn);
    dbus_connection_unref(mConn);
}

Replies CallPipe::send(std::vector<Message> calls, std::size_t window, std::chrono::milliseconds timeout) {
    Replies out;
    if (!mConn) {
        out.unanswered = calls.size();
        return out;
    }
    // A last call whose reply proves that no late second reply to the others
    // is still on its way: the service answers one call after the other.
    calls.push_back(serviceCall("ListProfiles", kInterface));
    dbus_uint32_t sentinel = 0;
    std::set<dbus_uint32_t> waiting, answered;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = 0;
    while ((next < calls.size() || !waiting.empty()) && std::chrono::steady_clock::now() < deadline &&
           dbus_connection_get_is_connected(mConn)) {
        while (waiting.size() < window && next < calls.size()) {
            dbus_uint32_t serial = 0;
            // A null message or a failed send is skipped and not counted as sent, so it never
            // shows up as unanswered.
            if (calls[next] && dbus_connection_send(mConn, calls[next].get(), &serial)) {
                waiting.insert(serial);
                if (next == calls.size() - 1)
                    sentinel = serial;
                else
                    ++out.sent;
            }
            ++next;
        }
        dbus_connection_read_write(mConn, 50);
        while (DBusMessage* raw = dbus_connection_pop_message(mConn)) {
            // Popping hands over a reference; the wrapper releases it on each continue below.
            Message reply(raw);
            const int type = dbus_message_get_type(raw);
            if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) continue;
            const dbus_uint32_t serial = dbus_message_get_reply_serial(raw);
            // The first reply to serial 7 removes it from waiting; a second one finds nothing to
            // erase and counts as extra.
            if (waiting.erase(serial) == 0 || !answered.insert(serial).second) {
                ++out.extra;
                continue;
            }
            if (serial == sentinel) continue;
            if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                ++out.returns;
            } else {
                ++out.errors;
                ++out.errorNames[dbus_message_get_error_name(raw)];
            }
        }
    }
    // Covers sent calls only: 10 sent, 7 returns and 2 errors leave 1.
    out.unanswered = out.sent - out.returns - out.errors;
    return out;
}

long residentKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:" && in >> value) return value;
        // Skips the rest of the line, so the next word read is a key again.
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

bool underAddressSanitizer(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line))
        if (line.find("libasan") != std::string::npos || line.find("clang_rt.asan") != std::string::npos) return true;
    return false;
}

std::set<std::string> leftoverTemporaries(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A name that is just ".tmp" does not count.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.insert(it->path().string());
    }
    return out;
}

}  // namespace nimbalos::test
