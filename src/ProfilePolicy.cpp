#include "ProfilePolicy.h"

namespace nimbalos::profile {

bool typeNeedsTrustedSigner(const std::string& type) {
    return type == "mdm" || type == "removal-password" || type == "kiosk" || type == "asam";
}

std::string firstTypeNeedingSignature(const ParsedProfile& profile) {
    if (profile.trustLevel == SignatureVerifier::TRUSTED) return "";
    for (const ParsedPayload& p : profile.payloads)
        if (typeNeedsTrustedSigner(p.type)) return p.type;
    return "";
}

}  // namespace nimbalos::profile
