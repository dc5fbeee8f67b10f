/*
 * Formats the daemon's JSON answers and bus signals as lines for the administrator. Small readers
 * such as rawOf and arrayOf turn missing or mistyped members into empty values, so the tables need
 * no checks of their own. Raw text is used for comparing and looking up, while printable text goes
 * into the output. verifyReport joins a verification answer with the profile statuses through
 * placesOf, and verifyClean reduces the same answer to a verdict.
 */
#include "StatusLines.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "JsonText.h"
#include "Output.h"
#include "ProfileStatus.h"

using nlohmann::json;

namespace nimbalos::ctl {
namespace {

// A member's text as it came; "" when it is missing or no string.
std::string rawOf(const json& object, const char* key) {
    if (!object.is_object()) return "";
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A member's text made safe to show.
std::string textOf(const json& object, const char* key) { return printable(rawOf(object, key)); }

// Stands in for an identifying column that would otherwise be blank, as when a row is no object or
// lacks the member.
std::string orUnknown(const std::string& text) { return text.empty() ? "?" : text; }

std::string timeShown(const json& object, const char* key) {
    const std::string t = textOf(object, key);
    return t.empty() ? "-" : t;
}

// No expiry text reads as "never". The suffix needs a boolean true in "expired"; the time is not
// compared with the clock here.
std::string expiryShown(const json& status) {
    const std::string at = textOf(status, "expiresAt");
    if (at.empty()) return "never";
    const auto it = status.find("expired");
    return it != status.end() && it->is_boolean() && it->get<bool>() ? at + " (expired)" : at;
}

// printf into a string, with the padding of the last column trimmed.
template <typename... Args>
std::string line(const char* format, const Args&... args) {
    // The first pass measures and the second writes. Every argument must be a std::string, because
    // c_str() is called on it, and the format must have one %s for each.
    const int n = std::snprintf(nullptr, 0, format, args.c_str()...);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size counts the terminating null, which lands on the string's own terminator.
    std::snprintf(out.data(), out.size() + 1, format, args.c_str()...);
    // "ab" padded to five columns becomes "ab" again. For a line of blanks the search gives npos,
    // and npos + 1 is 0, so all of it is erased.
    out.erase(out.find_last_not_of(' ') + 1);
    return out + "\n";
}

const json& arrayOf(const json& object, const char* key) {
    // Static, because the function returns a reference that callers keep and iterate over.
    static const json kEmpty = json::array();
    if (!object.is_object()) return kEmpty;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : kEmpty;
}

// A payload that does not hold its target gives way to one that does.
bool inEffect(const json& payload) {
    // A payload without a state counts as in effect, since it matches neither name.
    const std::string state = rawOf(payload, "state");
    return state != profile::stateName(profile::PayloadState::SUPERSEDED) &&
           state != profile::stateName(profile::PayloadState::CONFLICT);
}

// Where a payload named in a verification answer belongs.
struct Place {
    // These texts have already been through printable, so verifyReport can put them straight into
    // a line.
    std::string profile;
    std::string type;
    std::string reason;
};
using Places = std::map<std::string, Place>;

// Each payload uuid placed in the profile where it is in effect (a
// superseded or refused copy elsewhere gives way).
Places placesOf(const json& statuses) {
    Places places;
    std::set<std::string> settled;
    for (const json& status : statuses) {
        for (const json& p : arrayOf(status, "payloads")) {
            const std::string uuid = rawOf(p, "uuid");
            // If profile 1 holds a superseded copy and profile 2 one in effect, the first is
            // placed and then overwritten by the second, which settles the uuid. Later copies are
            // skipped. If no copy is in effect, the first one seen stays.
            if (settled.count(uuid) || (places.count(uuid) && !inEffect(p))) continue;
            places[uuid] = {textOf(status, "uuid"), textOf(p, "type"), textOf(p, "reason")};
            if (inEffect(p)) settled.insert(uuid);
        }
    }
    return places;
}

// The argument names of each signal of the service, in their order.
struct SignalShape {
    const char* member;
    std::vector<const char*> names;
};
const SignalShape kSignalShapes[] = {
    {"ProfileInstalled", {"uuid"}},        {"ProfileRemoved", {"uuid"}},
    {"ProfileExpired", {"uuid"}},          {"PayloadStatusChanged", {"profile", "payload", "state"}},
    {"EnrollmentStateChanged", {"state"}},
};

// The names of a signal's arguments; "arg0", "arg1", ... for a signal this
// tool does not know or whose arguments do not fit.
std::vector<std::string> argumentNames(const BusSignal& signal) {
    std::vector<std::string> names;
    // Name and argument count must both fit: PayloadStatusChanged with two arguments gets "arg0"
    // and "arg1". The result has as many names as the signal has arguments, which signalLine
    // relies on when it indexes both.
    for (const SignalShape& shape : kSignalShapes)
        if (signal.member == shape.member && signal.args.size() == shape.names.size())
            names.assign(shape.names.begin(), shape.names.end());
    for (size_t i = names.size(); i < signal.args.size(); ++i) names.push_back("arg" + std::to_string(i));
    return names;
}

}  // namespace

std::string profileStatusTable(const json& rows) {
    // The widths are minimums, so a longer name pushes the following columns to the right and is
    // not cut.
    const char* format = "%-38s %-28s %-12s %s";
    std::string out =
        line(format, std::string("UUID"), std::string("NAME"), std::string("STATE"), std::string("EXPIRES"));
    // A row without "expiresAt" shows "?", as its expiry is unknown; a row that has the member but
    // no text in it shows "never".
    for (const json& row : rows)
        out += line(format, orUnknown(textOf(row, "uuid")), textOf(row, "name"), orUnknown(textOf(row, "state")),
                    row.is_object() && row.contains("expiresAt") ? expiryShown(row) : std::string("?"));
    return out + std::to_string(rows.size()) + " profile(s)\n";
}

// The heading line describes the profile, and the rows follow in the order of the answer. An
// answer without a payload list still gives the headings and a count of 0.
std::string payloadStatusTable(const json& status) {
    std::string out = line("profile %s: %s, installed %s, expires %s", textOf(status, "uuid"), textOf(status, "state"),
                           timeShown(status, "installedAt"), expiryShown(status));
    const char* format = "%-38s %-18s %-12s %-20s %-20s %s";
    out += line(format, std::string("PAYLOAD"), std::string("TYPE"), std::string("STATE"), std::string("APPLIED"),
                std::string("VERIFIED"), std::string("REASON"));
    const json& payloads = arrayOf(status, "payloads");
    for (const json& p : payloads)
        out += line(format, textOf(p, "uuid"), textOf(p, "type"), textOf(p, "state"), timeShown(p, "appliedAt"),
                    timeShown(p, "verifiedAt"), textOf(p, "reason"));
    return out + std::to_string(payloads.size()) + " payload(s)\n";
}

// Lists each uuid once, in order of first appearance, even when several profiles hold the payload.
// The values are copied as JSON, so a uuid that is no string is kept as it came.
json failingPayloads(const json& statuses) {
    json out = json::array();
    for (const json& status : statuses)
        for (const json& p : arrayOf(status, "payloads")) {
            const std::string state = rawOf(p, "state");
            const auto uuid = p.find("uuid");
            if ((state == profile::stateName(profile::PayloadState::FAILED) ||
                 state == profile::stateName(profile::PayloadState::DRIFTED)) &&
                uuid != p.end() && std::find(out.begin(), out.end(), *uuid) == out.end())
                out.push_back(*uuid);
        }
    return out;
}

std::string verifyReport(const json& answer, const json& statuses) {
    static const char* const kCounted[] = {"drifted", "corrected", "failed"};
    // end() stands for a missing count, which is then shown as "?" and not as 0.
    const auto checked = answer.is_object() ? answer.find("checked") : answer.end();
    std::string out = "checked " + (checked != answer.end() ? jsonText(*checked) : std::string("?")) + " payload(s): ";
    // Comparing pointers is enough to spot the last list, because list is copied from the same
    // array. "failing" is not counted here but does get detail lines below.
    for (const char* list : kCounted)
        out += std::to_string(arrayOf(answer, list).size()) + " " + list + (list == kCounted[2] ? "\n" : ", ");
    const Places places = placesOf(statuses);
    const json& failed = arrayOf(answer, "failed");
    for (const char* list : {"drifted", "corrected", "failed", "failing"}) {
        for (const json& entry : arrayOf(answer, list)) {
            // Failed in this pass is said once, as failed.
            if (list == std::string_view("failing") && std::find(failed.begin(), failed.end(), entry) != failed.end())
                continue;
            // The shown text is escaped, while the lookup below uses the raw text, since placesOf
            // keys its map by raw uuids.
            const std::string uuid = entry.is_string() ? printable(entry.get<std::string>()) : jsonText(entry);
            const auto place = places.find(entry.is_string() ? entry.get<std::string>() : "");
            // A uuid that no status mentions is still reported, just without type and profile.
            if (place == places.end()) {
                out += line("%-10s %s", std::string(list), uuid);
                continue;
            }
            const Place& p = place->second;
            // A full line reads like "drifted", the uuid, then "(type, profile uuid)" and, if
            // there is one, ": reason".
            out += line("%-10s %s (%s, profile %s)%s", std::string(list), uuid, p.type, p.profile,
                        p.reason.empty() ? std::string() : ": " + p.reason);
        }
    }
    return out;
}

// Drift is acceptable when it was corrected: drifted ["a"] with corrected ["a"] is clean, while
// the same without the correction is not. An answer without "checked" is not clean, but missing
// lists count as empty.
bool verifyClean(const json& answer) {
    if (!answer.is_object() || !answer.contains("checked") || !arrayOf(answer, "failed").empty() ||
        !arrayOf(answer, "failing").empty())
        return false;
    const json& corrected = arrayOf(answer, "corrected");
    for (const json& drifted : arrayOf(answer, "drifted"))
        if (std::find(corrected.begin(), corrected.end(), drifted) == corrected.end()) return false;
    return true;
}

// Gives one line per signal, as a JSON object or as "time member name=value". The parameter json
// hides the type alias of that name in this function.
std::string signalLine(const BusSignal& signal, int64_t when, bool json) {
    const std::vector<std::string> names = argumentNames(signal);
    if (json) {
        // Written by hand so that the signal's name leads, as in a log.
        std::string out = "{\"signal\":";
        profile::appendJsonQuoted(out, signal.member);
        for (size_t i = 0; i < names.size(); ++i) {
            out += ',';
            profile::appendJsonQuoted(out, names[i]);
            out += ':';
            // Argument text goes through the JSON encoder here, while the plain form below uses
            // printable, so a newline in an argument does not split the plain line.
            profile::appendJsonQuoted(out, signal.args[i]);
        }
        return out + ",\"time\":\"" + profile::rfc3339(when) + "\"}\n";
    }
    std::string out = profile::rfc3339(when) + " " + printable(signal.member);
    for (size_t i = 0; i < names.size(); ++i) out += " " + names[i] + "=" + printable(signal.args[i]);
    return out + "\n";
}

}  // namespace nimbalos::ctl
