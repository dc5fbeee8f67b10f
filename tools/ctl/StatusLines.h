#pragma once
// What status, verify and monitor print: the daemon's status answers and its
// signals as lines for a terminal or as JSON. No bus here, only text.
#include <cstdint>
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

// The payloads left failed (or drifted) in `statuses`, GetProfileStatus
// answers, each uuid once: what a verification leaves to the administrator.
nlohmann::json failingPayloads(const nlohmann::json& statuses);

// A VerifyProfiles answer with "failing" added: the counts, then each
// drifted, corrected, failed and still failing payload with its type, its
// profile and its reason as `statuses` tell them.
std::string verifyReport(const nlohmann::json& answer, const nlohmann::json& statuses);

// True when the answer leaves nothing failed or failing and every drifted
// payload corrected; false too for an answer of any other shape.
bool verifyClean(const nlohmann::json& answer);

// One line for a signal that arrived at `when` (seconds since the epoch):
// its time, name and named arguments, or one JSON object.
std::string signalLine(const BusSignal& signal, int64_t when, bool json);

}  // namespace nimbalos::ctl
