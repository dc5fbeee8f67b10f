#pragma once
// Password quality, password ageing and login lockout policy.
#include <string>

#include "PayloadHandler.h"

namespace nimbalos::profile {

// The password policy of a "passcode" payload, numbers converted.
struct PasswordPolicy {
    int minLength = 6;
    int minComplexChars = 0;
    bool requireAlphanumeric = false;
    bool allowSimple = true;
    int maxAgeDays = 0;
    int history = 0;
    int maxFailedAttempts = 0;
    int inactivityMinutes = 0;
};

std::string renderPwqualityConf(const PasswordPolicy& policy);
std::string renderLoginDefsSnippet(const PasswordPolicy& policy);
std::string renderFaillockConf(const PasswordPolicy& policy);

class PasscodeHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;

    // A number that does not convert takes its key's default, with a warning.
    static PasswordPolicy readPolicy(const ParsedPayload& payload);
};

}  // namespace nimbalos::profile
