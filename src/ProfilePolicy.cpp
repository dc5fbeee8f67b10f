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

const char* trustLevelName(SignatureVerifier::TrustLevel level) {
    switch (level) {
        case SignatureVerifier::TRUSTED: return "trusted";
        case SignatureVerifier::UNVERIFIED: return "unverified";
        default: return "unsigned";
    }
}

bool mayTakeOver(const ParsedProfile& holder, SignatureVerifier::TrustLevel offered) {
    const std::string& removal = holder.lifecycle.removal;
    if (removal != "locked" && removal != "password") return true;
    return offered >= holder.trustLevel;
}

std::string protectionText(const ParsedProfile& holder) {
    return holder.lifecycle.removal == "locked" ? "locked" : "protected by a removal password";
}

}  // namespace nimbalos::profile
