#include "PasscodeHandler.h"

#include "Log.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {
namespace {

const char kPwqualityDir[] = "/etc/security/pwquality.conf.d";
const char kPwqualityFile[] = "/etc/security/pwquality.conf.d/nimbalos.conf";
const char kFaillockDir[] = "/etc/security/faillock.conf.d";
const char kFaillockFile[] = "/etc/security/faillock.conf.d/nimbalos.conf";
const char kLoginDefsSnippet[] = "/etc/nimbalprofiled/login.defs.snippet";

}  // namespace

std::string renderPwqualityConf(const PasswordPolicy& p) {
    std::string out = "# Managed by nimbalprofiled \u2014 do not edit manually\n";
    out += "minlen = " + std::to_string(p.minLength) + "\n";
    if (p.minComplexChars > 0) out += "minclass = " + std::to_string(p.minComplexChars) + "\n";
    if (p.requireAlphanumeric) out += "dcredit = -1\nucredit = -1\n";
    if (!p.allowSimple) out += "maxrepeat = 2\nmaxsequence = 2\n";
    if (p.history > 0) out += "# remember=" + std::to_string(p.history) + " set in /etc/pam.d/common-password\n";
    return out;
}

std::string renderLoginDefsSnippet(const PasswordPolicy& p) {
    std::string out = "# nimbalprofiled managed\n";
    if (p.maxAgeDays > 0) out += "PASS_MAX_DAYS\t" + std::to_string(p.maxAgeDays) + "\n";
    if (p.history > 0) out += "# PASS_REUSE_LIMIT=" + std::to_string(p.history) + "\n";
    return out;
}

std::string renderFaillockConf(const PasswordPolicy& p) {
    std::string out = "# Managed by nimbalprofiled\n";
    out += "deny = " + std::to_string(p.maxFailedAttempts) + "\n";
    // Minutes in the payload, seconds for pam_faillock; kept in range.
    if (p.inactivityMinutes > 0)
        out += "unlock_time = " + std::to_string(static_cast<long long>(p.inactivityMinutes) * 60) + "\n";
    return out;
}

PasswordPolicy PasscodeHandler::readPolicy(const ParsedPayload& payload) {
    PasswordPolicy p;
    auto number = [&payload](const char* key, int& value) {
        const std::string text = field(payload, key, std::to_string(value));
        if (!toInt(text, value))
            logMsg(LOG_WARNING, "[PasscodeHandler] %s is not a number, using %d", key, value);
    };
    number("min-length", p.minLength);
    number("min-complex-chars", p.minComplexChars);
    p.requireAlphanumeric = fieldBool(payload, "require-alphanumeric", false);
    p.allowSimple = fieldBool(payload, "allow-simple", true);
    number("max-age-days", p.maxAgeDays);
    number("history", p.history);
    number("max-failed-attempts", p.maxFailedAttempts);
    number("inactivity-minutes", p.inactivityMinutes);
    return p;
}

bool PasscodeHandler::apply(const ParsedPayload& payload) {
    const PasswordPolicy policy = readPolicy(payload);
    makeDirs(kPwqualityDir, 0755);
    writeFile(kPwqualityFile, renderPwqualityConf(policy), 0644);
    writeFile(kLoginDefsSnippet, renderLoginDefsSnippet(policy), 0644);
    if (policy.maxFailedAttempts > 0) {
        makeDirs(kFaillockDir, 0755);
        writeFile(kFaillockFile, renderFaillockConf(policy), 0644);
    }
    logMsg(LOG_INFO, "[PasscodeHandler] applied password policy");
    return true;
}

void PasscodeHandler::revert(const ParsedPayload&) {
    removeFile(kPwqualityFile);
    removeFile(kFaillockFile);
    removeFile(kLoginDefsSnippet);
    logMsg(LOG_INFO, "[PasscodeHandler] reverted password policy");
}

}  // namespace nimbalos::profile
