// Every payload of a client's document reaches its handler: the document is
// parsed and each payload applied, then reverted in reverse order, inside a
// throw-away root, with commands recorded instead of run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Log.h"
#include "payloads/PayloadHandler.h"
#include "payloads/PayloadHandlers.h"
#include "ProfileParser.h"
#include "RootPath.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;

namespace {

void removeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(nimbalos::root(), ec);
}

// A root with the folders a system has before any profile arrives, in
// memory when possible: every input writes and syncs files.
void setUpOnce() {
    static const bool done = [] {
        std::error_code ec;
        std::string dir =
            std::string(std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp") + "/nimbalfuzz.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        nimbalos::setRoot(dir);
        std::atexit(removeRoot);
        for (const char* path : {"/etc/NetworkManager/system-connections", "/etc/NetworkManager/conf.d",
                                 "/etc/apt/apt.conf.d", "/etc/profile.d", "/etc/ldap", "/etc/nimbalprofiled",
                                 "/etc/ssl/certs", "/usr/local/share/ca-certificates", "/var/lib"})
            makeDirs(path, 0755);
        nimbalos::setSyslogEnabled(false);
        setCommandRunner([](const std::vector<std::string>&, const std::string&) { return CommandResult{}; });
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    setUpOnce();
    ParsedProfile profile;
    if (!ProfileParser().parse(std::vector<uint8_t>(data, data + size), profile)) return 0;
    for (const ParsedPayload& payload : profile.payloads)
        if (PayloadHandler* handler = PayloadHandlerRegistry::get(payload.type)) handler->apply(payload);
    for (auto it = profile.payloads.rbegin(); it != profile.payloads.rend(); ++it)
        if (PayloadHandler* handler = PayloadHandlerRegistry::get(it->type)) handler->revert(*it);
    return 0;
}
