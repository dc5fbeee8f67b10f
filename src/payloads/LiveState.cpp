#include "LiveState.h"

#include <cstdio>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "PayloadHandlers.h"
#include "RootPath.h"

namespace nimbalos::profile {
namespace {

const char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// Terse output, one "name:uuid" line per connection; exits non-zero when
// NetworkManager is not running.
const char kListConnections[] = "nmcli -t -f NAME,UUID connection show 2>/dev/null";

struct NmConnections {
    bool asked = false;
    bool known = false;
    std::set<std::string> uuids;
    std::set<std::string> names;
};

struct Bundle {
    bool read = false;
    std::string text;
};

NmConnections gConnections;
Bundle gBundle;

struct PipeClose {
    void operator()(FILE* f) const { ::pclose(f); }
};

// nmcli -t escapes a colon inside a value as "\:"; a uuid holds none, so the
// last colon ends the name.
void addConnectionLine(const std::string& line, NmConnections& out) {
    const std::size_t colon = line.rfind(':');
    if (colon == std::string::npos) return;
    std::string name;
    for (std::size_t i = 0; i < colon; ++i) {
        if (line[i] == '\\' && i + 1 < colon) ++i;
        name += line[i];
    }
    out.names.insert(name);
    out.uuids.insert(line.substr(colon + 1));
}

void askNetworkManager(NmConnections& out) {
    out.asked = true;
    FILE* raw = ::popen(kListConnections, "r");
    if (raw == nullptr) return;
    std::unique_ptr<FILE, PipeClose> pipe(raw);
    std::string line;
    for (int c; (c = std::fgetc(raw)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        addConnectionLine(line, out);
        line.clear();
    }
    const int status = ::pclose(pipe.release());
    out.known = status == 0;
}

}  // namespace

void beginLiveChecks() {
    gConnections = {};
    gBundle = {};
}

Presence nmConnectionPresence(const std::string& uuid, const std::string& name) {
    if (!gConnections.asked) askNetworkManager(gConnections);
    if (!gConnections.known) return Presence::UNKNOWN;
    const bool found = uuid.empty() ? gConnections.names.count(name) != 0 : gConnections.uuids.count(uuid) != 0;
    return found ? Presence::PRESENT : Presence::ABSENT;
}

bool nmConnectionLoaded(const std::string& uuid, const std::string& name, std::string& reason) {
    if (nmConnectionPresence(uuid, name) != Presence::ABSENT) return true;
    reason = "NetworkManager has no connection " + (uuid.empty() ? name : uuid);
    return false;
}

bool caBundleHolds(const std::string& pem) {
    if (!gBundle.read) gBundle.read = readFile(kCaBundle, gBundle.text);
    return !pem.empty() && gBundle.text.find(pem) != std::string::npos;
}

}  // namespace nimbalos::profile
