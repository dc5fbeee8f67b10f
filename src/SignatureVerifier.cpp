#include "SignatureVerifier.h"

namespace nimbalos::profile {

SignatureVerifier::SignatureVerifier(std::string systemBundle, std::string profileCa)
    : mSystemBundle(std::move(systemBundle)), mProfileCa(std::move(profileCa)) {}

bool SignatureVerifier::isCmsWrapped(const std::vector<uint8_t>&) const { return false; }

SignatureVerifier::VerifyResult SignatureVerifier::verify(const std::vector<uint8_t>&, std::vector<uint8_t>&) const {
    return VerifyResult::INVALID;
}

}  // namespace nimbalos::profile
