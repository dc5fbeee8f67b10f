#pragma once
// What status, verify and monitor print: the daemon's status answers and its
// signals as lines for a terminal or as JSON. No bus here, only text.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ProfileClient.h"

namespace nimbalos::ctl {

// A heading, one line per profile (uuid, name, worst state, expiry) and a
// count. `rows` holds GetProfileStatus answers, each with the profile's
// "name" added where it is known.
std::string profileStatusTable(const nlohmann::json& rows);

// One profile's state, install time and expiry, then one line per payload
// with its type, state, times and reason.
std::string payloadStatusTable(const nlohmann::json& status);

// Where a payload named in a verification answer belongs.
struct PayloadPlace {
    std::string profile;
    std::string type;
    std::string reason;
};
using PayloadPlaces = std::map<std::string, PayloadPlace>;

// Each payload uuid of the status answers in `statuses`, placed in the
// profile where it is in effect (a superseded or refused copy elsewhere
// gives way).
PayloadPlaces payloadPlaces(const nlohmann::json& statuses);

// A VerifyProfiles answer: the counts, then each drifted, corrected and
// failed payload with its type, profile and reason where `places` knows them.
std::string verifyReport(const nlohmann::json& answer, const PayloadPlaces& places);

// True when the answer leaves nothing failed and every drifted payload
// corrected; false too for an answer of any other shape.
bool verifyClean(const nlohmann::json& answer);

// One line for a signal that arrived at `when` (seconds since the epoch):
// its time, name and named arguments, or one JSON object.
std::string signalLine(const BusSignal& signal, int64_t when, bool json);

}  // namespace nimbalos::ctl
