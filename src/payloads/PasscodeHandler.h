#pragma once
// Password quality, password ageing and login lockout policy, in the files
// and PAM stack that Debian's login tools read.
#include <string>
#include <vector>

#include "payloads/PayloadHandler.h"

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

// A number that does not convert takes its key's default, with a warning.
PasswordPolicy readPasscode(const Value& payload);
std::string renderPwqualityConf(const PasswordPolicy& policy);
std::string renderLoginDefsSnippet(const PasswordPolicy& policy);
std::string renderFaillockConf(const PasswordPolicy& policy);
// `loginDefs` with every PASS_MAX_DAYS setting set to `days`, or the setting
// added at the end when there is none.
std::string withPassMaxDays(const std::string& loginDefs, int days);

// A local account whose password ages, with its maximum age as /etc/shadow
// holds it ("" for none).
struct AgedUser {
    std::string name;
    std::string maxDays;
    bool operator==(const AgedUser& other) const { return name == other.name && maxDays == other.maxDays; }
};
// The regular users of /etc/passwd (uid 1000 up to, not including, the
// overflow uid 65534) that have a usable password in /etc/shadow.
std::vector<AgedUser> agedUsers(const std::string& passwd, const std::string& shadow);
// The record of users' earlier maximum ages: one "name:days" line each.
std::string renderMaxDaysRecord(const std::vector<AgedUser>& users);
std::vector<AgedUser> parseMaxDaysRecord(const std::string& text);

class PasscodeHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
