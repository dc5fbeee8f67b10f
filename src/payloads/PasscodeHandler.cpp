#include "payloads/PasscodeHandler.h"

#include <set>
#include <sstream>

#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "base/Command.h"
#include "base/Files.h"

namespace nimbalos::profile {
namespace {

const char kPwqualityDir[] = "/etc/security/pwquality.conf.d";
const char kPwqualityFile[] = "/etc/security/pwquality.conf.d/nimbalos.conf";
const char kFaillockDir[] = "/etc/security/faillock.conf.d";
const char kFaillockFile[] = "/etc/security/faillock.conf.d/nimbalos.conf";
const char kLoginDefsSnippet[] = "/etc/nimbalprofiled/login.defs.snippet";
const char kLoginDefs[] = "/etc/login.defs";
const char kPasswd[] = "/etc/passwd";
const char kShadow[] = "/etc/shadow";
const char kCommonAuth[] = "/etc/pam.d/common-auth";
const char kCommonPassword[] = "/etc/pam.d/common-password";
// Users' maximum password ages before the first policy set them.
const char kMaxDaysRecord[] = "/var/lib/nimbalprofiled/passcode-max-days";
// The package's pam-auth-update profiles: the lock check before the
// password modules and the failure count after them. Both pass kFaillockFile
// as conf=, since pam_faillock reads only faillock.conf otherwise.
const char* const kLockoutProfiles[] = {"nimbalprofiled-faillock-preauth", "nimbalprofiled-faillock"};
const char kLockoutMark[] = "pam_faillock.so authfail conf=/etc/security/faillock.conf.d/nimbalos.conf";
const int kFirstRegularUid = 1000;
const int kOverflowUid = 65534;

std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ':')) fields.push_back(field);
    if (!line.empty() && line.back() == ':') fields.emplace_back();
    return fields;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool allDigits(const std::string& text) { return text.find_first_not_of("0123456789") == std::string::npos; }

// A shadow password field that can be used to log in: not empty, not locked
// ("!") and not impossible ("*").
bool usablePassword(const std::string& hash) { return !hash.empty() && hash[0] != '!' && hash[0] != '*'; }

bool stackNames(const char* stackFile, const std::string& what) {
    std::string stack;
    return readFile(stackFile, stack) && stack.find(what) != std::string::npos;
}

// Its status says nothing of the outcome (it leaves a locally changed stack
// alone and exits 0), so callers read the stack afterwards.
void pamAuthUpdate(const char* action) {
    runCmd({"env", "DEBIAN_FRONTEND=noninteractive", "pam-auth-update", action, kLockoutProfiles[0],
            kLockoutProfiles[1]});
}

// Writes the faillock drop-in, then adds the lockout to the PAM stack, so
// the stack never names a file that is not there.
bool applyLockout(const PasswordPolicy& policy) {
    if (!programInstalled("pam-auth-update"))
        return failStep(LOG_ERR, "[PasscodeHandler] pam-auth-update is missing: install the libpam-runtime package");
    if (!makeDirs(kFaillockDir, 0755) || !writeFile(kFaillockFile, renderFaillockConf(policy), 0644)) return false;
    if (stackNames(kCommonAuth, kLockoutMark)) return true;
    pamAuthUpdate("--enable");
    if (stackNames(kCommonAuth, kLockoutMark)) return true;
    return failStep(LOG_ERR, "[PasscodeHandler] pam-auth-update did not add the lockout to %s", kCommonAuth);
}

bool revertLockout() {
    if (stackNames(kCommonAuth, kLockoutMark)) {
        pamAuthUpdate("--disable");
        if (stackNames(kCommonAuth, kLockoutMark))
            return failStep(LOG_ERR, "[PasscodeHandler] pam-auth-update left the lockout in %s; keeping %s",
                            kCommonAuth, kFaillockFile);
    }
    if (!removeFile(kFaillockFile)) return false;
    removeDirIfEmpty(kFaillockDir);
    return true;
}

bool setMaxDays(const std::string& user, const std::string& days) { return runCmd({"chage", "-M", days, "--", user}); }

// New accounts take PASS_MAX_DAYS from login.defs, existing ones get it with
// chage; each user's earlier value is recorded before the first change.
bool applyMaxAge(int days) {
    std::string loginDefs;
    if (!readFile(kLoginDefs, loginDefs)) return failStep(LOG_ERR, "[PasscodeHandler] cannot read %s", kLoginDefs);
    if (!keepOriginal(kLoginDefs))
        return failStep(LOG_ERR, "[PasscodeHandler] cannot keep the original %s", kLoginDefs);
    if (!writeFile(kLoginDefs, withPassMaxDays(loginDefs, days), 0644)) return false;

    std::string passwd, shadow, record;
    if (!readFile(kPasswd, passwd) || !readFile(kShadow, shadow))
        return failStep(LOG_ERR, "[PasscodeHandler] cannot read the local users");
    readFile(kMaxDaysRecord, record);
    std::vector<AgedUser> recorded = parseMaxDaysRecord(record);
    std::set<std::string> known;
    for (const AgedUser& u : recorded) known.insert(u.name);
    const std::vector<AgedUser> users = agedUsers(passwd, shadow);
    for (const AgedUser& u : users)
        if (known.insert(u.name).second) recorded.push_back(u);
    if (!makeDirs("/var/lib/nimbalprofiled", 0700) || !writeFile(kMaxDaysRecord, renderMaxDaysRecord(recorded), 0600))
        return false;
    bool ok = true;
    for (const AgedUser& u : users) ok = setMaxDays(u.name, std::to_string(days)) && ok;
    return ok;
}

// Puts back each recorded user's maximum age (chage's -1 empties the field)
// and the administrator's login.defs.
bool revertMaxAge() {
    bool ok = true;
    std::string record, shadow;
    if (readFile(kMaxDaysRecord, record)) {
        readFile(kShadow, shadow);
        std::set<std::string> present;
        for (const std::string& line : splitLines(shadow)) present.insert(line.substr(0, line.find(':')));
        for (const AgedUser& u : parseMaxDaysRecord(record))
            if (present.count(u.name)) ok = setMaxDays(u.name, u.maxDays.empty() ? "-1" : u.maxDays) && ok;
        // A user's age that could not be put back keeps the record, so a
        // later revert tries again.
        ok = ok && removeFile(kMaxDaysRecord);
    }
    if (!restoreOriginal(kLoginDefs)) return failStep(LOG_ERR, "[PasscodeHandler] cannot restore %s", kLoginDefs);
    return ok;
}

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

std::string withPassMaxDays(const std::string& loginDefs, int days) {
    static const std::string kKey = "PASS_MAX_DAYS";
    const std::string setting = kKey + "\t" + std::to_string(days);
    std::string out;
    bool found = false;
    for (const std::string& line : splitLines(loginDefs)) {
        const size_t start = line.find_first_not_of(" \t");
        const bool isSetting = start != std::string::npos && line.compare(start, kKey.size(), kKey) == 0 &&
                               (line.size() == start + kKey.size() || line[start + kKey.size()] == ' ' ||
                                line[start + kKey.size()] == '\t');
        out += (isSetting ? setting : line) + "\n";
        found = found || isSetting;
    }
    if (!found) out += setting + "\n";
    return out;
}

std::vector<AgedUser> agedUsers(const std::string& passwd, const std::string& shadow) {
    std::set<std::string> regular;
    for (const std::string& line : splitLines(passwd)) {
        const std::vector<std::string> f = splitFields(line);
        int uid = -1;
        if (f.size() < 7 || f[0].empty() || !allDigits(f[2]) || !toInt(f[2], uid)) continue;
        if (uid >= kFirstRegularUid && uid < kOverflowUid) regular.insert(f[0]);
    }
    std::vector<AgedUser> users;
    for (const std::string& line : splitLines(shadow)) {
        const std::vector<std::string> f = splitFields(line);
        if (f.size() < 5 || !regular.count(f[0]) || !usablePassword(f[1])) continue;
        users.push_back({f[0], f[4]});
    }
    return users;
}

std::string renderMaxDaysRecord(const std::vector<AgedUser>& users) {
    std::string out;
    for (const AgedUser& u : users) out += u.name + ":" + u.maxDays + "\n";
    return out;
}

std::vector<AgedUser> parseMaxDaysRecord(const std::string& text) {
    std::vector<AgedUser> users;
    for (const std::string& line : splitLines(text)) {
        const std::vector<std::string> f = splitFields(line);
        if (f.size() == 2 && !f[0].empty() && allDigits(f[1])) users.push_back({f[0], f[1]});
    }
    return users;
}

PasswordPolicy readPasscode(const Value& payload) {
    PasswordPolicy p;
    auto number = [&payload](const char* key, int& value) {
        const std::string text = scalarOf(payload, key, std::to_string(value));
        if (!toInt(text, value)) logMsg(LOG_WARNING, "[PasscodeHandler] %s is not a number, using %d", key, value);
    };
    number("min-length", p.minLength);
    number("min-complex-chars", p.minComplexChars);
    p.requireAlphanumeric = boolOf(payload, "require-alphanumeric", false);
    p.allowSimple = boolOf(payload, "allow-simple", true);
    number("max-age-days", p.maxAgeDays);
    number("history", p.history);
    number("max-failed-attempts", p.maxFailedAttempts);
    number("inactivity-minutes", p.inactivityMinutes);
    return p;
}

bool PasscodeHandler::apply(const ParsedPayload& payload) {
    const PasswordPolicy policy = readPasscode(payload.tree);
    bool ok = makeDirs(kPwqualityDir, 0755);
    ok = writeFile(kPwqualityFile, renderPwqualityConf(policy), 0644) && ok;
    if (!stackNames(kCommonPassword, "pam_pwquality.so"))
        ok = failStep(LOG_ERR,
                      "[PasscodeHandler] %s does not check password quality: install the libpam-pwquality package",
                      kCommonPassword);
    // Read by nothing: a record of the policy for the administrator's tools,
    // so the payload does not fail with it.
    writeFile(kLoginDefsSnippet, renderLoginDefsSnippet(policy), 0644);
    if (policy.maxAgeDays > 0) ok = applyMaxAge(policy.maxAgeDays) && ok;
    if (policy.maxFailedAttempts > 0) ok = applyLockout(policy) && ok;
    logMsg(LOG_INFO, "[PasscodeHandler] applied password policy");
    return ok;
}

bool PasscodeHandler::revert(const ParsedPayload&) {
    bool ok = removeFile(kPwqualityFile);
    removeDirIfEmpty(kPwqualityDir);
    ok = revertLockout() && ok;
    ok = removeFile(kLoginDefsSnippet) && ok;
    ok = revertMaxAge() && ok;
    logMsg(LOG_INFO, "[PasscodeHandler] reverted password policy");
    return ok;
}

}  // namespace nimbalos::profile
