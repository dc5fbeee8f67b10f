/*
 * Calls D-Bus methods for the tests, as the test's own user or another one, and records the
 * service's signals. Each call is packed into a message, sent over a private connection opened
 * just for it, and its answer unpacked into a BusReply; failures to connect or send become error
 * messages and take the same path. For another user, a forked child drops its privileges, makes
 * the call and returns the marshalled answer through a pipe. Signals are gathered by a second kind
 * of child, which writes them to a temporary file that the parent reads.
 */
#include "BusClient.h"

#include <dbus/dbus.h>
#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <memory>
#include <sstream>

namespace nimbalos::test {
namespace {

// Marks failures found on the client's side, such as no connection or an unknown user, so a test
// can tell them from errors sent by the bus or the service.
constexpr const char* kNoReply = "nimbal.test.Error.NoReply";

// libdbus wants a private connection closed before its last reference goes; unref alone is not
// enough.
struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// Owns the strings libdbus puts into a DBusError. Copies are forbidden because both would free the
// same strings.
class ScopedError {
public:
    ScopedError() { dbus_error_init(&mError); }
    ~ScopedError() { dbus_error_free(&mError); }
    ScopedError(const ScopedError&) = delete;
    ScopedError& operator=(const ScopedError&) = delete;
    DBusError* get() { return &mError; }
    bool isSet() const { return dbus_error_is_set(&mError); }
    std::string name() const { return mError.name ? mError.name : ""; }
    std::string text() const { return mError.message ? mError.message : ""; }

private:
    DBusError mError;
};

ConnectionPtr connectSystemBus(std::string& error) {
    ScopedError err;
    // Private, because libdbus's shared connection may not be closed by its users, and because a
    // forked child must not talk over a socket its parent also uses.
    DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SYSTEM, err.get());
    if (!c) {
        error = err.name() + ": " + err.text();
        return nullptr;
    }
    // Connections from dbus_bus_get_private end the whole process on disconnect by default, which
    // would take the test binary down with the bus.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return ConnectionPtr(c);
}

BusReply errorReply(std::string name, std::string text) {
    BusReply r;
    r.errorName = std::move(name);
    r.errorText = std::move(text);
    return r;
}

// Visitor for BusValue: the overload picked by the held type decides the D-Bus type, so a
// std::uint32_t goes out as "u" and a std::int32_t as "i". libdbus takes the address of the value,
// and for strings the address of the char pointer.
struct Appender {
    DBusMessageIter* it;
    bool basic(int type, const void* v) const { return dbus_message_iter_append_basic(it, type, v); }
    bool operator()(bool v) const {
        // dbus_bool_t is a 32-bit integer; handing over the address of a one-byte bool would make
        // libdbus read past it.
        dbus_bool_t b = v;
        return basic(DBUS_TYPE_BOOLEAN, &b);
    }
    bool operator()(std::uint8_t v) const { return basic(DBUS_TYPE_BYTE, &v); }
    bool operator()(std::int32_t v) const { return basic(DBUS_TYPE_INT32, &v); }
    bool operator()(std::uint32_t v) const { return basic(DBUS_TYPE_UINT32, &v); }
    bool operator()(std::int64_t v) const { return basic(DBUS_TYPE_INT64, &v); }
    bool operator()(std::uint64_t v) const { return basic(DBUS_TYPE_UINT64, &v); }
    bool operator()(double v) const { return basic(DBUS_TYPE_DOUBLE, &v); }
    bool operator()(const std::string& v) const {
        const char* s = v.c_str();
        return basic(DBUS_TYPE_STRING, &s);
    }
    bool operator()(const ObjectPath& v) const {
        const char* s = v.path.c_str();
        return basic(DBUS_TYPE_OBJECT_PATH, &s);
    }
    bool operator()(const Bytes& v) const {
        DBusMessageIter sub;
        const std::uint8_t* data = v.data();
        // Goes out as one block of signature "ay". The array call wants the address of the data
        // pointer, not the pointer itself.
        return dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &sub) &&
               dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &data, static_cast<int>(v.size())) &&
               dbus_message_iter_close_container(it, &sub);
    }
    bool operator()(const Strings& v) const {
        DBusMessageIter sub;
        // After any false the message is half built and must not be sent; callMethod and
        // emitSignal drop it then.
        if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &sub)) return false;
        for (const auto& s : v) {
            const char* p = s.c_str();
            if (!dbus_message_iter_append_basic(&sub, DBUS_TYPE_STRING, &p)) return false;
        }
        return dbus_message_iter_close_container(it, &sub);
    }
};

bool appendArgs(DBusMessage* msg, const std::vector<BusValue>& args) {
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    for (const auto& a : args)
        if (!std::visit(Appender{&it}, a)) return false;
    return true;
}

// T must have exactly the size libdbus writes for the type, hence dbus_bool_t and not bool. For
// strings the result points into the message, so it has to be copied before the message is
// released.
template <typename T>
T basicValue(DBusMessageIter* it) {
    T v{};
    dbus_message_iter_get_basic(it, &v);
    return v;
}

// One value of the types BusValue holds; others come back as "<signature>".
BusValue readValue(DBusMessageIter* it) {
    switch (dbus_message_iter_get_arg_type(it)) {
        case DBUS_TYPE_BOOLEAN: return basicValue<dbus_bool_t>(it) != 0;
        case DBUS_TYPE_BYTE: return basicValue<std::uint8_t>(it);
        case DBUS_TYPE_INT32: return basicValue<std::int32_t>(it);
        case DBUS_TYPE_UINT32: return basicValue<std::uint32_t>(it);
        case DBUS_TYPE_INT64: return basicValue<std::int64_t>(it);
        case DBUS_TYPE_UINT64: return basicValue<std::uint64_t>(it);
        case DBUS_TYPE_DOUBLE: return basicValue<double>(it);
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_SIGNATURE: return std::string(basicValue<const char*>(it));
        case DBUS_TYPE_OBJECT_PATH: return ObjectPath{basicValue<const char*>(it)};
        case DBUS_TYPE_ARRAY: {
            DBusMessageIter sub;
            // The element type is known even for an empty array, so an empty "as" comes back as
            // empty Strings and not as the fallback text.
            int element = dbus_message_iter_get_element_type(it);
            dbus_message_iter_recurse(it, &sub);
            if (element == DBUS_TYPE_BYTE) {
                const std::uint8_t* data = nullptr;
                int n = 0;
                dbus_message_iter_get_fixed_array(&sub, &data, &n);
                return Bytes(data, data + n);
            }
            if (element == DBUS_TYPE_STRING) {
                Strings out;
                for (; dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING; dbus_message_iter_next(&sub))
                    out.emplace_back(basicValue<const char*>(&sub));
                return out;
            }
            break;
        }
        default: break;
    }
    // An array of other elements ends here as well: a dictionary of variants becomes the string
    // "<a{sv}>". The signature is allocated by libdbus and needs dbus_free.
    char* sig = dbus_message_iter_get_signature(it);
    std::string text = "<" + std::string(sig ? sig : "") + ">";
    dbus_free(sig);
    return text;
}

BusReply parseReply(DBusMessage* msg) {
    BusReply r;
    const char* sig = dbus_message_get_signature(msg);
    r.signature = sig ? sig : "";
    DBusMessageIter it;
    // init is false for a message without arguments. Otherwise the iterator already stands on the
    // first one, so it is read before moving on.
    if (dbus_message_iter_init(msg, &it)) do
            r.values.push_back(readValue(&it));
        while (dbus_message_iter_next(&it));
    if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_ERROR) {
        const char* name = dbus_message_get_error_name(msg);
        r.errorName = name ? name : "";
        // By convention the first argument of an error is its text. It is taken before the values
        // are cleared, so an error reply never passes for one with results.
        r.errorText = r.text(0);
        r.values.clear();
        return r;
    }
    // Signals have ok false but keep their values, which is all the listener child uses.
    r.ok = dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    return r;
}

// Sends `call` and returns the reply message (an error message on failure).
MessagePtr sendAndWait(DBusMessage* call, std::chrono::milliseconds timeout) {
    std::string connectError;
    ConnectionPtr conn = connectSystemBus(connectError);
    ScopedError err;
    DBusMessage* reply = nullptr;
    if (conn)
        reply =
            dbus_connection_send_with_reply_and_block(conn.get(), call, static_cast<int>(timeout.count()), err.get());
    // A null reply covers a refusal by the service as well as a time-out or a lost connection;
    // `err` holds which one it was.
    if (reply) return MessagePtr(reply);
    // libdbus turns an error reply into a DBusError; rebuild it as a message
    // so both paths (and the child's pipe) carry the same thing.
    MessagePtr e(dbus_message_new(DBUS_MESSAGE_TYPE_ERROR));
    // Without a connection nothing was sent and `err` is still empty, so the name comes from here
    // and the text from the failed connect.
    std::string name = conn ? err.name() : kNoReply;
    std::string text = conn ? err.text() : connectError;
    const char* t = text.c_str();
    dbus_message_set_error_name(e.get(), name.c_str());
    // A D-Bus error must name the serial it answers, and marshalling needs a serial of its own.
    // Nothing matches on these, so any number but zero would do.
    dbus_message_set_reply_serial(e.get(), 1);
    dbus_message_set_serial(e.get(), 1);
    dbus_message_append_args(e.get(), DBUS_TYPE_STRING, &t, DBUS_TYPE_INVALID);
    return e;
}

// Returns "" on failure, which cannot be mistaken for a message since a marshalled one has at
// least its header.
std::string marshal(DBusMessage* msg) {
    char* data = nullptr;
    int len = 0;
    if (!dbus_message_marshal(msg, &data, &len)) return {};
    std::string out(data, static_cast<std::size_t>(len));
    dbus_free(data);
    return out;
}

// Gives null when the bytes are no complete, valid message.
MessagePtr demarshal(const std::string& bytes) {
    ScopedError err;
    return MessagePtr(dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), err.get()));
}

// write may take only part of the data: if 10 of 30 bytes went out, the next round sends the other
// 20 from offset 10.
bool writeAll(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Tells the parent that the subscription stands. SignalListener waits for this exact line and
// leaves it out of lines().
constexpr const char kReadyLine[] = "ready";

// The listener child's body: subscribes, says so, then writes one line per
// signal of the service until killed.
[[noreturn]] void listenForSignals(int out) {
    std::string error;
    ConnectionPtr conn = connectSystemBus(error);
    ScopedError err;
    const std::string rule = std::string("type='signal',sender='") + kServiceName + "',interface='" + kInterface + "'";
    if (!conn) _exit(1);
    // With an error argument libdbus waits for the bus to confirm the rule, so the ready line is
    // written only when signals really arrive.
    dbus_bus_add_match(conn.get(), rule.c_str(), err.get());
    if (err.isSet() || !writeAll(out, std::string(kReadyLine) + "\n")) _exit(1);
    // Blocks without a time-out until there is traffic, and turns false once the connection is
    // lost.
    while (dbus_connection_read_write(conn.get(), -1)) {
        while (DBusMessage* raw = dbus_connection_pop_message(conn.get())) {
            MessagePtr msg(raw);
            // The bus also sends messages of its own, such as NameAcquired, to every new
            // connection.
            if (dbus_message_get_type(raw) != DBUS_MESSAGE_TYPE_SIGNAL || !dbus_message_has_interface(raw, kInterface))
                continue;
            std::string line = dbus_message_get_member(raw);
            // Only string arguments are added, so a signal Changed("a", 5, "b") becomes "Changed a
            // b". Types that readValue cannot hold do appear, as their "<signature>" text.
            for (const BusValue& v : parseReply(raw).values)
                if (const auto* text = std::get_if<std::string>(&v)) line += " " + *text;
            if (!writeAll(out, line + "\n")) _exit(1);
        }
    }
    // Leaves by _exit, as the child must not run the test binary's exit handlers or flush its copy
    // of the parent's output buffers.
    _exit(0);
}

// Sends `call` from a child that has dropped to `uid`/`gid`; the child hands
// the reply back marshalled over a pipe.
MessagePtr sendAsUser(DBusMessage* call, uid_t uid, gid_t gid, std::chrono::milliseconds timeout) {
    dbus_message_set_serial(call, 1);  // marshalling needs one; the child sends a fresh copy
    std::string request = marshal(call);
    int fds[2];
    if (request.empty() || pipe(fds) != 0) return nullptr;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        close(fds[0]);
        // The order matters: once the uid is dropped, the process may no longer change its groups.
        // A step that fails ends the child before it sends anything with too many rights.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
        MessagePtr parsed = demarshal(request);
        // dbus_message_copy resets the serial, so the child's connection can assign its own.
        MessagePtr fresh(parsed ? dbus_message_copy(parsed.get()) : nullptr);
        if (!fresh) _exit(1);
        MessagePtr reply = sendAndWait(fresh.get(), timeout);
        _exit(writeAll(fds[1], marshal(reply.get())) ? 0 : 1);
    }
    // The child must hold the only write end; with this one open, the read below would never see
    // the end of the data.
    close(fds[1]);
    std::string answer;
    char buf[65536];
    // Reads to the end before waiting for the child: an answer larger than the pipe's buffer would
    // otherwise block the child in write and the parent in waitpid.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Collects the child so that no zombie stays behind. Its exit status is not used; an empty
    // answer already tells that it failed.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return answer.empty() ? nullptr : demarshal(answer);
}

}  // namespace

// A missing index or another type gives "" instead of throwing, so a test that must tell this from
// an empty string has to look at `ok` or `values`.
std::string BusReply::text(std::size_t i) const {
    if (i < values.size())
        if (auto* s = std::get_if<std::string>(&values[i])) return *s;
    return {};
}

bool BusReply::boolean(std::size_t i) const {
    if (i < values.size())
        if (auto* b = std::get_if<bool>(&values[i])) return *b;
    return false;
}

Strings BusReply::strings(std::size_t i) const {
    if (i < values.size())
        if (auto* s = std::get_if<Strings>(&values[i])) return *s;
    return {};
}

std::string BusReply::describe() const {
    if (!ok) return errorName + ": " + errorText;
    std::ostringstream out;
    out << "ok (" << signature << ")";
    // Only strings are printed; other values show just in the signature. A reply holding "abc"
    // reads: ok (s) "abc".
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::holds_alternative<std::string>(values[i])) out << " \"" << text(i) << "\"";
    return out.str();
}

BusClient BusClient::asUser(const std::string& user) {
    BusClient c;
    if (const passwd* pw = getpwnam(user.c_str())) {
        c.mUid = pw->pw_uid;
        c.mGid = pw->pw_gid;
    } else {
        // (uid_t)-1 is no valid user id and stands for an unknown name. The error comes up with
        // the first call, not here.
        c.mUid = static_cast<uid_t>(-1);
    }
    return c;
}

BusReply BusClient::call(const std::string& member, const std::vector<BusValue>& args,
                         std::chrono::milliseconds timeout) const {
    return callMethod(kServiceName, kObjectPath, kInterface, member, args, timeout);
}

BusReply BusClient::callMethod(const std::string& destination, const std::string& path, const std::string& interface,
                               const std::string& member, const std::vector<BusValue>& args,
                               std::chrono::milliseconds timeout) const {
    if (mUid && *mUid == static_cast<uid_t>(-1)) return errorReply(kNoReply, "no such user");
    // The interface is optional in a method call; an empty one is left out of the header instead
    // of being sent as an invalid name.
    MessagePtr msg(dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                                interface.empty() ? nullptr : interface.c_str(), member.c_str()));
    if (!msg || !appendArgs(msg.get(), args)) return errorReply(kNoReply, "cannot build the call");
    // An unset mUid means the test's own user and needs no child.
    MessagePtr reply = mUid ? sendAsUser(msg.get(), *mUid, mGid, timeout) : sendAndWait(msg.get(), timeout);
    if (!reply) return errorReply(kNoReply, "the call as another user failed");
    return parseReply(reply.get());
}

bool BusClient::emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                           const std::vector<BusValue>& args) const {
    std::string error;
    ConnectionPtr conn = connectSystemBus(error);
    MessagePtr msg(dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str()));
    if (!conn || !msg || !appendArgs(msg.get(), args) || !dbus_connection_send(conn.get(), msg.get(), nullptr))
        return false;
    // dbus_connection_send only queues the message; without the flush it could be lost when the
    // connection closes on return.
    dbus_connection_flush(conn.get());
    return true;
}

bool BusClient::nameHasOwner(const std::string& name) const {
    BusReply r = callMethod(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameHasOwner", {name});
    return r.ok && r.boolean();
}

bool BusClient::waitForName(const std::string& name, bool owned, std::chrono::milliseconds timeout) const {
    std::string error;
    ConnectionPtr conn = connectSystemBus(error);
    if (!conn) return false;
    // Subscribe first, then ask: a change between the two still arrives.
    std::string rule = "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                       "',member='NameOwnerChanged',arg0='" +
                       name + "'";
    // Sent without waiting for an answer, which is enough here: the bus handles one connection's
    // messages in order, so the rule is in force before the query below is answered.
    dbus_bus_add_match(conn.get(), rule.c_str(), nullptr);
    ScopedError err;
    // Works both ways: with `owned` false it waits for the name to go away, and returns at once if
    // nobody holds it.
    if ((dbus_bus_name_has_owner(conn.get(), name.c_str(), err.get()) != 0) == owned) return true;
    Deadline deadline = deadlineIn(timeout);
    // Each wait lasts at most the time left, so unrelated traffic cannot stretch the time-out.
    while (dbus_connection_read_write(conn.get(), msLeft(deadline))) {
        // Drains the queue completely, since one read can bring in several messages and the next
        // wait would not wake up for those already here.
        while (DBusMessage* raw = dbus_connection_pop_message(conn.get())) {
            MessagePtr msg(raw);
            const char* changed = nullptr;
            const char* oldOwner = nullptr;
            const char* newOwner = nullptr;
            // An empty new owner means the name was released: from "" to ":1.7" fits `owned` true,
            // from ":1.7" to "" fits false.
            if (dbus_message_is_signal(raw, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
                dbus_message_get_args(raw, nullptr, DBUS_TYPE_STRING, &changed, DBUS_TYPE_STRING, &oldOwner,
                                      DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
                name == changed && (*newOwner != '\0') == owned)
                return true;
        }
        if (msLeft(deadline) == 0) return false;
    }
    return false;
}

// Forks a child that appends signals to a temporary file, and returns once it has subscribed or
// the wait has run out. What the caller triggers after a successful start is therefore recorded.
SignalListener::SignalListener(const std::string& user) {
    char path[] = "/tmp/nimbal-signals-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    mPath = path;
    mLines.emplace(mPath);
    const passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str());
    if (!user.empty() && pw == nullptr) {
        close(fd);
        return;
    }
    const uid_t uid = pw ? pw->pw_uid : 0;
    const gid_t gid = pw ? pw->pw_gid : 0;
    const pid_t parent = getpid();
    mPid = fork();
    if (mPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, its death signal will not come any more; a
        // changed parent pid gives that away.
        if (getppid() != parent) _exit(1);
        // Handing over the file needs root, so it comes before the uid is dropped, and the groups
        // go before the uid for the same reason.
        if (pw != nullptr &&
            (fchown(fd, uid, gid) != 0 || setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(1);
        listenForSignals(fd);
    }
    // The parent reads through the path; the descriptor is needed by the child only.
    close(fd);
    mReady =
        mPid > 0 &&
        mLines->waitFor([](const std::string& l) { return l == kReadyLine; }, deadlineIn(kDefaultTimeout)).has_value();
}

SignalListener::~SignalListener() {
    if (mPid > 0) {
        // The child loops until it is killed. It is collected before the file is removed, so
        // nobody is writing to it by then.
        kill(mPid, SIGKILL);
        while (waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (!mPath.empty()) unlink(mPath.c_str());
}

std::vector<std::string> SignalListener::lines() const {
    std::vector<std::string> out;
    if (!mLines) return out;
    for (std::string& line : mLines->lines())
        if (line != kReadyLine) out.push_back(std::move(line));
    return out;
}

bool SignalListener::waitFor(const std::string& line, std::chrono::milliseconds timeout) const {
    // Compares whole lines, not parts: a signal with string arguments has to be given as "Member
    // arg1 arg2", with single blanks.
    return mLines && mLines->waitFor([&](const std::string& l) { return l == line; }, deadlineIn(timeout)).has_value();
}

}  // namespace nimbalos::test
