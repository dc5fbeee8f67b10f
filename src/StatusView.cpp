/*
 * Turns the ownership table and a profile's status record into what clients read. heldBackPayloads
 * walks the whole table, while heldBackState looks up one payload's target and finds its claim
 * there; both leave the verdict to claimHeldBack, so the list and the status answer agree.
 * profileStatusJson starts from the recorded status, lets ownership override state and reason, and
 * assembles the JSON text piece by piece. The table is only read here, and nothing is kept between
 * calls.
 */
#include "StatusView.h"

#include <dbus/dbus.h>

#include <initializer_list>
#include <utility>

#include "JsonText.h"
#include "PayloadTargets.h"

namespace nimbalos::profile {
namespace {

// The state of claim `index`, when it is not the owner.
bool claimHeldBack(const std::string& target, const TargetOwnership::Wanted& wanted, size_t index, PayloadState& state,
                   std::string& reason) {
    // Claims are stored oldest first, so comparing indexes compares ages: with owner 1 of three
    // claims, claim 0 is superseded and claim 2 is in conflict. For the owner itself, state and
    // reason stay as the caller set them.
    if (index == wanted.owner) return false;
    const std::string& owner = wanted.claims[wanted.owner].profile;
    if (wanted.owner > index) {
        state = PayloadState::SUPERSEDED;
        reason = "superseded by profile " + owner;
    } else {
        state = PayloadState::CONFLICT;
        reason = "target " + target + " is held by profile " + owner;
    }
    return true;
}

// Reasons may quote a command's error output, which need not be UTF-8; a bus
// message must be.
std::string busSafe(const std::string& text) {
    if (dbus_validate_utf8(text.c_str(), nullptr)) return text;
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return out;
}

// "key":"value" pairs, comma-separated.
void appendMembers(std::string& out, std::initializer_list<std::pair<const char*, std::string>> members) {
    // The caller writes the braces and the commas between groups, because profileStatusJson puts a
    // bare boolean between two calls.
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        appendJsonQuoted(out, key);
        out += ':';
        appendJsonQuoted(out, value);
    }
}

}  // namespace

std::vector<HeldBack> heldBackPayloads(const TargetOwnership::Targets& targets) {
    std::vector<HeldBack> out;
    for (const auto& [target, wanted] : targets) {
        for (size_t i = 0; i < wanted.claims.size(); ++i) {
            // UNKNOWN is a placeholder that does not get out: the entry is pushed only when
            // claimHeldBack has set both state and reason.
            HeldBack held{wanted.claims[i].profile, wanted.claims[i].payload, PayloadState::UNKNOWN, ""};
            if (claimHeldBack(target, wanted, i, held.state, held.reason)) out.push_back(std::move(held));
        }
    }
    return out;
}

bool heldBackState(const TargetOwnership::Targets& targets, const std::string& profile, const ParsedPayload& payload,
                   PayloadState& state, std::string& reason) {
    std::string target;
    if (!payloadTarget(payload, target)) return false;
    const auto it = targets.find(target);
    if (it == targets.end()) return false;
    // A claim matches on profile, type and payload uuid together. A payload that wants the target
    // but has no claim in the table falls through to false, with the outputs untouched.
    const TargetOwnership::Claim wanted{profile, payload.type, payload.uuid};
    const std::vector<TargetOwnership::Claim>& claims = it->second.claims;
    for (size_t i = 0; i < claims.size(); ++i)
        if (claims[i] == wanted) return claimHeldBack(target, it->second, i, state, reason);
    return false;
}

std::string profileStatusJson(const ParsedProfile& profile, const ProfileStatusRecord& record,
                              const TargetOwnership::Targets& targets, int64_t installedAt, int64_t now) {
    PayloadState worst = PayloadState::APPLIED;
    std::string payloads;
    for (const ParsedPayload& payload : profile.payloads) {
        PayloadStatus shown;
        if (const PayloadStatus* recorded = record.find(payload.uuid)) shown = *recorded;
        // The result needs no check: on false the recorded state and reason stand, on true both
        // are replaced. The two times come from the record either way.
        heldBackState(targets, profile.uuid, payload, shown.state, shown.reason);
        if (stateSeverity(shown.state) > stateSeverity(worst)) worst = shown.state;
        payloads += payloads.empty() ? "{" : ",{";
        appendMembers(payloads, {{"uuid", payload.uuid},
                                 {"type", payload.type},
                                 {"state", stateName(shown.state)},
                                 {"reason", busSafe(shown.reason)},
                                 {"appliedAt", rfc3339(shown.appliedAt)},
                                 {"verifiedAt", rfc3339(shown.verifiedAt)}});
        payloads += '}';
    }
    const int64_t expiry = expiryTime(profile, installedAt);
    std::string out = "{";
    appendMembers(out, {{"uuid", profile.uuid}, {"state", stateName(worst)}});
    // An expiry of 0 means there is none. The moment itself counts as expired: with expiry 1000,
    // now 999 gives false and 1000 gives true.
    out += std::string(",\"expired\":") + (expiry != 0 && now >= expiry ? "true" : "false") + ',';
    appendMembers(out, {{"expiresAt", rfc3339(expiry)}, {"installedAt", rfc3339(installedAt)}});
    out += ",\"payloads\":[" + payloads + "]}";
    return out;
}

}  // namespace nimbalos::profile
