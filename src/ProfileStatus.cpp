/*
 * Turns payload states into words and severities, converts the status record to JSON text and
 * back, and works out expiry times. One state table serves the writer, the reader and the severity
 * ranking, so they agree on the words. When text is read back, each payload entry is checked in
 * turn, and the caller's record changes only once all of them were accepted. A time of zero means
 * "never" or "not set" throughout.
 */
#include "ProfileStatus.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "JsonText.h"

namespace nimbalos::profile {
namespace {

struct StateRow {
    PayloadState state;
    const char* name;
    int severity;
};

// Worst last: a failure outranks a refused take-over, which outranks drift.
constexpr StateRow kStates[] = {
    {PayloadState::APPLIED, "applied", 0},         {PayloadState::CORRECTED, "corrected", 1},
    {PayloadState::LOGGED_ONLY, "logged-only", 2}, {PayloadState::SUPERSEDED, "superseded", 3},
    {PayloadState::UNKNOWN, "unknown", 4},         {PayloadState::DRIFTED, "drifted", 5},
    {PayloadState::CONFLICT, "conflict", 6},       {PayloadState::FAILED, "failed", 7},
};

const StateRow& rowOf(PayloadState state) {
    for (const StateRow& row : kStates)
        if (row.state == state) return row;
    // Index 4 is the UNKNOWN row, the answer for a value without a row; a row added or moved ahead
    // of it needs this number changed too.
    return kStates[4];
}

void appendMember(std::string& out, const char* key, const std::string& value) {
    appendJsonQuoted(out, key);
    out += ':';
    appendJsonQuoted(out, value);
}

// An absent key is accepted and leaves `out` as it was, so defaults survive; only a present value
// of another type fails. readTime follows the same rule.
bool readString(const nlohmann::json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readTime(const nlohmann::json& object, const char* key, int64_t& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    // A fraction such as 1.5 is refused, not cut down to 1.
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
}

// On false `out` may be half filled; parseStatusText then gives up the whole record.
bool readPayload(const nlohmann::json& item, PayloadStatus& out) {
    std::string state;
    if (!item.is_object() || !readString(item, "uuid", out.uuid) || !readString(item, "type", out.type) ||
        !readString(item, "state", state) || !readString(item, "reason", out.reason) ||
        !readTime(item, "appliedAt", out.appliedAt) || !readTime(item, "verifiedAt", out.verifiedAt))
        return false;
    // A missing or unfamiliar state word does not reject the record: that payload just reads as
    // UNKNOWN.
    if (!stateFromName(state, out.state)) out.state = PayloadState::UNKNOWN;
    const auto files = item.find("files");
    if (files == item.end()) return true;
    if (!files->is_array()) return false;
    for (const nlohmann::json& file : *files) {
        WrittenFile written;
        std::string digest;
        if (!file.is_object() || !readString(file, "path", written.path) || !readString(file, "sha256", digest) ||
            !sha256FromHex(digest, written.sha256))
            return false;
        out.files.push_back(std::move(written));
    }
    return true;
}

}  // namespace

const char* stateName(PayloadState state) { return rowOf(state).name; }

bool stateFromName(std::string_view name, PayloadState& out) {
    for (const StateRow& row : kStates) {
        if (name != row.name) continue;
        out = row.state;
        return true;
    }
    return false;
}

int stateSeverity(PayloadState state) { return rowOf(state).severity; }

// The pointer leads into `payloads`, so adding or removing entries can invalidate it. Of entries
// with the same uuid the first is found.
PayloadStatus* ProfileStatusRecord::find(const std::string& payloadUuid) {
    for (PayloadStatus& status : payloads)
        if (status.uuid == payloadUuid) return &status;
    return nullptr;
}

const PayloadStatus* ProfileStatusRecord::find(const std::string& payloadUuid) const {
    return const_cast<ProfileStatusRecord*>(this)->find(payloadUuid);
}

// The member names must match those readPayload looks up: a misspelt optional one would read back
// as its default without an error.
std::string statusText(const ProfileStatusRecord& record) {
    std::string out = "{\"payloads\":[";
    for (size_t i = 0; i < record.payloads.size(); ++i) {
        const PayloadStatus& p = record.payloads[i];
        if (i > 0) out += ',';
        out += '{';
        appendMember(out, "uuid", p.uuid);
        out += ',';
        appendMember(out, "type", p.type);
        out += ',';
        appendMember(out, "state", stateName(p.state));
        out += ',';
        appendMember(out, "reason", p.reason);
        out += ",\"appliedAt\":" + std::to_string(p.appliedAt) + ",\"verifiedAt\":" + std::to_string(p.verifiedAt);
        out += ",\"files\":[";
        for (size_t f = 0; f < p.files.size(); ++f) {
            if (f > 0) out += ',';
            out += '{';
            appendMember(out, "path", p.files[f].path);
            out += ',';
            appendMember(out, "sha256", hexText(p.files[f].sha256));
            out += '}';
        }
        out += "]}";
    }
    out += "]}\n";
    return out;
}

bool parseStatusText(const std::string& text, ProfileStatusRecord& out) {
    // With exceptions switched off, malformed text comes back as a discarded value, tested next.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto payloads = doc.find("payloads");
    if (payloads == doc.end() || !payloads->is_array()) return false;
    ProfileStatusRecord record;
    for (const nlohmann::json& item : *payloads) {
        PayloadStatus status;
        if (!readPayload(item, status)) return false;
        record.payloads.push_back(std::move(status));
    }
    out = std::move(record);
    return true;
}

std::string rfc3339(int64_t seconds) {
    if (seconds == 0) return "";
    const time_t t = static_cast<time_t>(seconds);
    tm utc{};
    // gmtime_r fails when the year does not fit into `tm`.
    if (gmtime_r(&t, &utc) == nullptr) return "";
    char buf[32];
    return strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc) > 0 ? buf : "";
}

bool parseRfc3339(const std::string& text, int64_t& out) {
    tm parts{};
    int consumed = 0;
    // The date and time part is exactly 19 characters, as in "2026-12-21T09:30:00". Checking %n
    // against that rejects shortened fields such as a one-digit month, and lets the rest be read
    // from index 19.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
        consumed != 19)
        return false;
    size_t i = 19;
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9';) ++i;
    long offset = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        ++i;
    } else {
        int hours = 0, minutes = 0;
        // sscanf ignores trailing text, so the length is compared too: a sign and "hh:mm" are six
        // characters and must end the string.
        if (i >= text.size() || (text[i] != '+' && text[i] != '-') ||
            std::sscanf(text.c_str() + i + 1, "%2d:%2d", &hours, &minutes) != 2 || text.size() != i + 6)
            return false;
        offset = (text[i] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
        i += 6;
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (i != text.size() || parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
        parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60)
        return false;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // The offset is subtracted to reach UTC: "09:30:00+02:00" has offset 7200 and becomes 07:30:00
    // UTC. timegm, unlike mktime, does not apply the local time zone.
    out = static_cast<int64_t>(timegm(&parts)) - offset;
    return true;
}

// An `expires-at` that cannot be parsed counts as absent. With install time 1000 and a life of
// 500, the result is 1500, or 1200 if `expires-at` falls at 1200.
int64_t expiryTime(const ParsedProfile& profile, int64_t installedAt) {
    int64_t at = 0;
    int64_t fixed = 0;
    if (!profile.lifecycle.expiresAt.empty() && parseRfc3339(profile.lifecycle.expiresAt, fixed)) at = fixed;
    // A life too long to add to the install time never ends.
    const int64_t life = profile.lifecycle.expiresAfterSeconds;
    // Subtracting from the maximum tests the sum without overflowing it. An install time of 0 is
    // unknown, so no relative expiry is derived from it.
    if (life > 0 && installedAt > 0 && life <= std::numeric_limits<int64_t>::max() - installedAt) {
        const int64_t after = installedAt + life;
        if (at == 0 || after < at) at = after;
    }
    return at;
}

}  // namespace nimbalos::profile
