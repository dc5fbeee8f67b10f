#pragma once
// A client of the system bus for black-box tests: calls any method with typed
// arguments and returns the reply's values or the error's name and text, as
// root or as another user (nobody, to check the bus policy).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "LineFile.h"

namespace nimbalos::test {

inline constexpr const char* kServiceName = "quabe.nimbalos.ProfileService";
inline constexpr const char* kObjectPath = "/quabe/nimbalos/ProfileService";
inline constexpr const char* kInterface = "quabe.nimbalos.IProfileService";

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
// One argument or reply value: b, y, i, u, x, t, d, s, ay, as. An object path
// goes in as ObjectPath so it is marshalled with type "o".
struct ObjectPath {
    std::string path;
};
using BusValue = std::variant<bool, std::uint8_t, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                              std::string, ObjectPath, Bytes, Strings>;

struct BusReply {
    bool ok = false;        // a method return (false: an error, or no reply at all)
    std::string errorName;  // "org.freedesktop.DBus.Error.AccessDenied", ...
    std::string errorText;
    std::string signature;  // of the reply's body
    std::vector<BusValue> values;

    // Typed access to value `i`; the fallback when it is missing or of another type.
    std::string text(std::size_t i = 0) const;
    bool boolean(std::size_t i = 0) const;
    Strings strings(std::size_t i = 0) const;
    // "ok (s) ..." or "ErrorName: text", for assertion messages.
    std::string describe() const;
};

class BusClient {
public:
    // Calls go out as root (the test's own identity).
    BusClient() = default;
    // Calls go out from a child process running as `user` ("nobody").
    static BusClient asUser(const std::string& user);

    // A method of the profile service.
    BusReply call(const std::string& member, const std::vector<BusValue>& args = {},
                  std::chrono::milliseconds timeout = kDefaultTimeout) const;
    // Any method; an empty `interface` sends the call without an interface field.
    BusReply callMethod(const std::string& destination, const std::string& path, const std::string& interface,
                        const std::string& member, const std::vector<BusValue>& args = {},
                        std::chrono::milliseconds timeout = kDefaultTimeout) const;
    // Emits a signal (not a method call) from this client.
    bool emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                    const std::vector<BusValue>& args = {}) const;

    bool nameHasOwner(const std::string& name) const;
    // Waits until `name` is owned (or, with `owned` false, no longer owned).
    bool waitForName(const std::string& name, bool owned = true,
                     std::chrono::milliseconds timeout = kDefaultTimeout) const;

private:
    std::optional<uid_t> mUid;
    gid_t mGid = 0;
};

// A client that follows the profile service's signals with a match rule, in
// a child process running as root or as `user`, from construction on. Each
// signal becomes one line: its member and its string arguments, blank-separated.
class SignalListener {
public:
    explicit SignalListener(const std::string& user = "");
    ~SignalListener();
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

    // True once the match rule is in place: later signals are all seen.
    bool ready() const { return mReady; }
    std::vector<std::string> lines() const;
    // Waits until a line equal to `line` has come.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = kDefaultTimeout) const;

private:
    std::string mPath;
    std::optional<LineFile> mLines;
    pid_t mPid = -1;
    bool mReady = false;
};

}  // namespace nimbalos::test
