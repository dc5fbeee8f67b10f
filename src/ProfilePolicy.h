#pragma once
// Which payload types a profile may only carry when a trusted signer signed it.
#include <string>

#include "ProfileParser.h"

namespace nimbalos::profile {

bool typeNeedsTrustedSigner(const std::string& type);
// The first payload type that the profile's trust level does not admit, or "".
std::string firstTypeNeedingSignature(const ParsedProfile& profile);

}  // namespace nimbalos::profile
