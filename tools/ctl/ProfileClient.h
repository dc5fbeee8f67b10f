#pragma once
// A small client of the daemon's bus interface for administrator tools: one
// blocking call per method, replies and error names handed back as values.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace nimbalos::ctl {

using BusArg = std::variant<std::string, std::vector<uint8_t>>;

struct CallResult {
    bool ok = false;
    std::string errorName;  // set when !ok
    std::string errorText;
    std::string text;               // a reply of one string
    bool flag = false;              // a reply of one boolean
    std::vector<std::string> list;  // a reply of an array of strings
};

// A signal of the service: its member name and its string arguments.
struct BusSignal {
    std::string member;
    std::vector<std::string> args;
};

class ProfileClient {
public:
    ProfileClient();
    ~ProfileClient();
    ProfileClient(const ProfileClient&) = delete;
    ProfileClient& operator=(const ProfileClient&) = delete;

    // Connects to the system bus; on failure fills `error` and returns false.
    bool connect(CallResult& error);
    CallResult call(const char* method, const std::vector<BusArg>& args = {});
    // Any peer's method, e.g. the bus daemon's Peer.Ping as a reference.
    CallResult callOn(const char* destination, const char* path, const char* interface, const char* method,
                      const std::vector<BusArg>& args = {});

    // Asks the bus for the service's signals and learns who owns its name;
    // on failure fills `error` and returns false.
    bool subscribe(CallResult& error);
    // The connection's descriptor: readable when something arrived.
    int fd() const;
    // Reads what arrived and appends the service's signals to `out`; a
    // signal from any sender but the name's owner is dropped. False once the
    // bus has gone.
    bool receive(std::vector<BusSignal>& out);

private:
    struct ConnUnref {
        void operator()(DBusConnection* c) const;
    };
    std::unique_ptr<DBusConnection, ConnUnref> mConn;
    // The unique name that owns the service's name now; "" while none does.
    std::string mOwner;
};

}  // namespace nimbalos::ctl
