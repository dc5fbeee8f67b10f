/*
 * Answers whether what the handlers wrote has reached NetworkManager, the dconf database and the
 * CA bundle. The connection list and the bundle text are kept in file-wide variables, filled on
 * first use and emptied by forgetLiveState, so a change made in between goes unseen until then.
 * The dconf check keeps nothing and compares file times on each call.
 */
#include "payloads/LiveState.h"

#include <set>
#include <sys/stat.h>

#include "payloads/Dconf.h"
#include "base/Command.h"
#include "base/Files.h"
#include "payloads/PayloadHandlers.h"
#include "RootPath.h"

namespace nimbalos::profile {
namespace {

const char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// Terse output, one "name:uuid" line per connection; exits non-zero when
// NetworkManager is not running.
const std::vector<std::string> kListConnections = {"nmcli", "-t", "-f", "NAME,UUID", "connection", "show"};

// `asked` records the attempt and `known` its success, so a failed listing is not repeated but
// keeps answering UNKNOWN.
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

// nmcli -t escapes a colon inside a value as "\:"; a uuid holds none, so the
// last colon ends the name.
void addConnectionLine(const std::string& line, NmConnections& out) {
    const std::size_t colon = line.rfind(':');
    if (colon == std::string::npos) return;
    std::string name;
    for (std::size_t i = 0; i < colon; ++i) {
        // Drops the backslash and copies the character after it: `Cafe\:5:` followed by a uuid
        // gives the name `Cafe:5`.
        if (line[i] == '\\' && i + 1 < colon) ++i;
        name += line[i];
    }
    out.names.insert(name);
    out.uuids.insert(line.substr(colon + 1));
}

void askNetworkManager(NmConnections& out) {
    out.asked = true;
    CommandResult listed;
    // Not running is an answer here, not a failure of the step.
    out.known = probeCmd(kListConnections, &listed);
    if (!out.known) return;
    std::string line;
    for (const char c : listed.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        addConnectionLine(line, out);
        line.clear();
    }
}

}  // namespace

void forgetLiveState() {
    gConnections = {};
    gBundle = {};
}

Presence nmConnectionPresence(const std::string& uuid, const std::string& name) {
    if (!gConnections.asked) askNetworkManager(gConnections);
    if (!gConnections.known) return Presence::UNKNOWN;
    // A uuid, when given, decides alone; the name is not tried after it.
    const bool found = uuid.empty() ? gConnections.names.count(name) != 0 : gConnections.uuids.count(uuid) != 0;
    return found ? Presence::PRESENT : Presence::ABSENT;
}

bool nmConnectionLoaded(const std::string& uuid, const std::string& name, std::string& reason) {
    // UNKNOWN passes too, leaving `reason` untouched.
    if (nmConnectionPresence(uuid, name) != Presence::ABSENT) return true;
    reason = "NetworkManager has no connection " + (uuid.empty() ? name : uuid);
    return false;
}

bool dconfCompiled(const std::string& name, std::string& reason) {
    const std::string keyfile = std::string(kDconfKeyfileDir) + "/" + name;
    struct stat written {};
    struct stat compiled {};
    if (::stat(rooted(keyfile).c_str(), &written) != 0) {
        reason = "dconf keyfile " + keyfile + " is missing";
        return false;
    }
    const bool present = ::stat(rooted(kDconfDatabase).c_str(), &compiled) == 0;
    // Nanoseconds count, so two writes within one second still compare in order: 10 s and
    // 500000000 ns become 10.5.
    const auto seconds = [](const timespec& t) { return static_cast<long double>(t.tv_sec) + t.tv_nsec / 1e9L; };
    // Equal times pass as compiled.
    if (present && seconds(compiled.st_mtim) >= seconds(written.st_mtim)) return true;
    reason =
        std::string("dconf database ") + kDconfDatabase + (present ? " is older than " : " is missing for ") + keyfile;
    return false;
}

bool caBundleHolds(const std::string& pem) {
    // A failed read leaves `read` false, so the next call tries again.
    if (!gBundle.read) gBundle.read = readFile(kCaBundle, gBundle.text);
    // An empty `pem` would be found in any text, hence the first test. The match is byte for byte,
    // line breaks included.
    return !pem.empty() && gBundle.text.find(pem) != std::string::npos;
}

}  // namespace nimbalos::profile
