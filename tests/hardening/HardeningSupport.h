#pragma once
// Shared by the daemon's hardening tests: many calls on one connection with
// each reply counted, the daemon's memory, and what a cut-short write leaves.
#include <dbus/dbus.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nimbalos::test {

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A method call to the profile service; `interface` "" leaves the field out.
Message serviceCall(const std::string& member, const std::string& interface);

// What came back for a batch of calls.
struct Replies {
    std::size_t sent = 0;
    std::size_t returns = 0;
    std::size_t errors = 0;
    std::size_t unanswered = 0;  // no reply by the deadline
    std::size_t extra = 0;       // a second reply, or one to no call of ours
    std::map<std::string, std::size_t> errorNames;
    Replies& operator+=(const Replies& other);
    std::string describe() const;
};

// One private connection to the system bus that keeps up to `window` calls
// outstanding and matches every reply to its call by serial.
class CallPipe {
public:
    CallPipe();
    ~CallPipe();
    CallPipe(const CallPipe&) = delete;
    CallPipe& operator=(const CallPipe&) = delete;
    bool connected() const { return mConn != nullptr; }

    Replies send(std::vector<Message> calls, std::size_t window, std::chrono::milliseconds timeout);

private:
    DBusConnection* mConn = nullptr;
};

// VmRSS of a process in KiB; 0 when it cannot be read.
long residentKib(pid_t pid);
// True when the process carries AddressSanitizer, whose quarantine keeps
// freed memory resident on purpose.
bool underAddressSanitizer(pid_t pid);

// Every file below `dir` whose name marks a write that never finished.
std::set<std::string> leftoverTemporaries(const std::string& dir);

}  // namespace nimbalos::test
