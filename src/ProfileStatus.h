#pragma once
// What the daemon last did with each payload of an installed profile, and
// what a verification needs to check it again. Kept beside the profile in
// the store; a profile without a record reads as every payload "unknown".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ProfileParser.h"
#include "base/StepReport.h"

namespace nimbalos::profile {

enum class PayloadState { UNKNOWN, APPLIED, FAILED, LOGGED_ONLY, DRIFTED, CORRECTED, CONFLICT, SUPERSEDED };

// "applied", "logged-only", ...: the words of the bus and the record.
const char* stateName(PayloadState state);
bool stateFromName(std::string_view name, PayloadState& out);
// A profile shows its worst payload's state: the higher, the worse.
int stateSeverity(PayloadState state);

struct PayloadStatus {
    std::string uuid;
    std::string type;
    PayloadState state = PayloadState::UNKNOWN;
    std::string reason;
    // Seconds since the epoch; 0 when it never happened.
    int64_t appliedAt = 0;
    int64_t verifiedAt = 0;
    // What the last apply wrote, to compare the files with.
    std::vector<WrittenFile> files;
};

struct ProfileStatusRecord {
    std::vector<PayloadStatus> payloads;

    PayloadStatus* find(const std::string& payloadUuid);
    const PayloadStatus* find(const std::string& payloadUuid) const;
};

// The record as the store keeps it (one JSON object), and read back; false
// on text that is not such a record.
std::string statusText(const ProfileStatusRecord& record);
bool parseStatusText(const std::string& text, ProfileStatusRecord& out);

// "2026-12-21T09:30:00Z"; "" for 0.
std::string rfc3339(int64_t seconds);
// Seconds since the epoch of an RFC 3339 time ("Z" or a numeric offset,
// fractions ignored); false when the text is no such time.
bool parseRfc3339(const std::string& text, int64_t& out);

// When the profile expires, in seconds since the epoch: the earlier of its
// `expires-at` and its install time plus `expires-after`; 0 when never.
int64_t expiryTime(const ParsedProfile& profile, int64_t installedAt);

}  // namespace nimbalos::profile
