#pragma once
// A profile's status as clients see it: the payload status records, with the
// states that target ownership gives payloads it holds back, and expiry.
#include <cstdint>
#include <string>
#include <vector>

#include "ProfileParser.h"
#include "ProfileStatus.h"
#include "TargetOwnership.h"

namespace nimbalos::profile {

// A payload that wants a target another payload is in effect on.
struct HeldBack {
    std::string profile;
    std::string payload;
    PayloadState state;  // SUPERSEDED under a newer owner, CONFLICT under an older one
    std::string reason;
};

std::vector<HeldBack> heldBackPayloads(const TargetOwnership::Targets& targets);
// The state ownership gives `payload` of `profile`; false when it is in
// effect or wants no target.
bool heldBackState(const TargetOwnership::Targets& targets, const std::string& profile, const ParsedPayload& payload,
                   PayloadState& state, std::string& reason);

// The GetProfileStatus answer at `now`: one JSON object with the profile's
// worst payload state ("applied" without payloads), its expiry and each
// payload's state, reason and times.
std::string profileStatusJson(const ParsedProfile& profile, const ProfileStatusRecord& record,
                              const TargetOwnership::Targets& targets, int64_t installedAt, int64_t now);

}  // namespace nimbalos::profile
