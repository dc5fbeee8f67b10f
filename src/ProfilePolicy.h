#pragma once
// The rules that decide from a profile's trust level what it may do: carry
// sensitive payload types, and take over from a protected profile.
#include <string>

#include "ProfileParser.h"

namespace nimbalos::profile {

bool typeNeedsTrustedSigner(const std::string& type);
// The first payload type that the profile's trust level does not admit, or "".
std::string firstTypeNeedingSignature(const ParsedProfile& profile);

// "unsigned", "unverified" or "trusted".
const char* trustLevelName(SignatureVerifier::TrustLevel level);
// Whether a profile of trust level `offered` may replace `holder`, or take a
// setting over from it: a profile protected against removal ("locked" or
// "password") gives way only to one trusted at least as much, or
// re-installing or out-writing it would lift the protection.
bool mayTakeOver(const ParsedProfile& holder, SignatureVerifier::TrustLevel offered);
// "locked" or "protected by a removal password", for a protected holder.
std::string protectionText(const ParsedProfile& holder);

}  // namespace nimbalos::profile
