/*
 * Answers policy questions from a profile's payload types, removal mode and trust level without
 * changing anything. Which types are sensitive is read from the payload type's own entry, not
 * listed here.
 */
#include "ProfilePolicy.h"

#include "PayloadTypes.h"

namespace nimbalos::profile {

bool typeNeedsTrustedSigner(const std::string& type) {
    const PayloadType* row = findPayloadType(type);
    // A type the lookup does not know yields false, so this is no test that a type exists.
    return row != nullptr && row->needsTrustedSigner;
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
    // Equal trust is enough. The comparison follows the enumerators' numeric order, so reordering
    // TrustLevel changes who may replace a protected profile.
    return offered >= holder.trustLevel;
}

std::string protectionText(const ParsedProfile& holder) {
    return holder.lifecycle.removal == "locked" ? "locked" : "protected by a removal password";
}

}  // namespace nimbalos::profile
