/*
 * Keeps, for each target, the payloads that want it and which one is in effect, and turns an
 * install, a removal or a load into an ordered list of apply and revert steps. An operation fills
 * a Change: touch notes a target's owner beforehand, place reserves its position among the steps,
 * and claim and release alter mTargets. finish then compares old and new owners to work out the
 * steps. So touch has to run before the first claim or release on a target. finish also saves the
 * record, before the caller can run any of the steps it gets.
 */
#include "TargetOwnership.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "JsonText.h"
#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "PayloadTypes.h"
#include "ProfilePolicy.h"
#include "RootPath.h"
#include "base/Files.h"

namespace nimbalos::profile {
namespace {

// Both lines start with '#', which parseRecord skips. saveRecord compares the whole text, so a
// changed header makes it rewrite the file once.
const char kRecordHeader[] =
    "# nimbalprofiled: the installed payloads that want each target, oldest first;\n"
    "# [target, profile uuid, payload type, payload uuid, \"owner\" on the one in effect]\n";
// The fifth item of a record line is this word or empty; parseRecord takes anything else for
// damage.
const char kOwnerMark[] = "owner";
// The setting, its owner with its protection and trust, then the refused payload.
const char kRefusedTakeOver[] =
    "nimbalprofiled: %s stays with profile uuid=%s (%s, %s): payload type=%s uuid=%s of profile uuid=%s (%s) not applied";
// The record names payloads whose profiles hold secrets.
constexpr mode_t kRecordMode = 0600;

// The uuid alone is not enough: when a new version reuses a uuid under another type, the old
// payload counts as no longer carried and is reverted.
bool sameDeclared(const ParsedPayload& a, const ParsedPayload& b) { return a.type == b.type && a.uuid == b.uuid; }

bool carries(const ParsedProfile& profile, const ParsedPayload& payload) {
    return std::any_of(profile.payloads.begin(), profile.payloads.end(),
                       [&](const ParsedPayload& p) { return sameDeclared(p, payload); });
}

// The later of two payloads declared alike is the profile's word.
bool payloadIn(const ParsedProfile& profile, const TargetOwnership::Claim& claim, ParsedPayload& out) {
    for (auto it = profile.payloads.rbegin(); it != profile.payloads.rend(); ++it) {
        if (it->type != claim.type || it->uuid != claim.payload) continue;
        out = *it;
        return true;
    }
    return false;
}

// Enough of a payload for its handler's revert, which finds what it wrote
// from the type and the uuid.
ParsedPayload bareClaimPayload(const TargetOwnership::Claim& claim) {
    ParsedPayload payload;
    payload.type = claim.type;
    payload.uuid = claim.payload;
    return payload;
}

}  // namespace

// The pending version wins over the store's for its uuid. Null means that the store has no answer
// either, and callers treat such a profile as one that does not read back.
const ParsedProfile* TargetOwnership::profileOf(const std::string& uuid) const {
    if (mPending != nullptr && mPending->uuid == uuid) return mPending;
    return mStore.find(uuid);
}

bool TargetOwnership::payloadOf(const Claim& claim, ParsedPayload& out) const {
    const ParsedProfile* profile = profileOf(claim.profile);
    return profile != nullptr && payloadIn(*profile, claim, out);
}

// A profile does not refuse itself, so when two of its payloads want one target the later can take
// it from the earlier. A challenger whose profile cannot be found is judged as unsigned.
bool TargetOwnership::mayTakeOver(const Claim& holder, const Claim& challenger) const {
    if (holder.profile == challenger.profile) return true;
    const ParsedProfile* held = profileOf(holder.profile);
    const ParsedProfile* offered = profileOf(challenger.profile);
    // A profile that no longer reads back protects nothing.
    if (held == nullptr) return true;
    return profile::mayTakeOver(*held, offered ? offered->trustLevel : SignatureVerifier::UNSIGNED);
}

// Replays the claims in install order: the first one owns, and each later one takes over if the
// holder so far lets it. If claim 1 may not replace claim 0 but claim 2 may, the owner goes 0, 0,
// 2. Needs at least one claim, as index 0 is returned without a look.
size_t TargetOwnership::ownerByRule(const Wanted& wanted) const {
    size_t owner = 0;
    for (size_t i = 1; i < wanted.claims.size(); ++i)
        if (mayTakeOver(wanted.claims[owner], wanted.claims[i])) owner = i;
    return owner;
}

void TargetOwnership::touch(Change& change, const std::string& target) const {
    // Only the first call for a target counts; a later one could see an owner that this operation
    // has already changed. A target nobody holds is noted too, with held left false.
    if (change.before.count(target)) return;
    Before& before = change.before[target];
    const auto it = mTargets.find(target);
    if (it == mTargets.end()) return;
    before.held = true;
    before.owner = it->second.claims[it->second.owner];
    // A former owner from the changing profile is looked up in change.version, the version the
    // operation starts from, because profileOf may already answer with the new one. If that
    // version is null or lacks the payload, type and uuid alone have to do for the revert.
    const bool found = before.owner.profile == change.changing
                           ? change.version != nullptr && payloadIn(*change.version, before.owner, before.payload)
                           : payloadOf(before.owner, before.payload);
    if (!found) before.payload = bareClaimPayload(before.owner);
}

void TargetOwnership::place(Change& change, const std::string& target) const {
    // A target gets one slot, at the position where it was first placed. The step inside stays
    // empty, as finish works out the real ones.
    if (change.placed.insert(target).second) change.slots.push_back({target, {}});
}

void TargetOwnership::claim(const std::string& target, const Claim& claim) {
    // Taking out an equal claim first makes a repeated claim the newest instead of a duplicate.
    // This may erase the target's entry, so the entry is looked up only afterwards.
    release(target, claim);
    Wanted& wanted = mTargets[target];
    wanted.claims.push_back(claim);
    const size_t newest = wanted.claims.size() - 1;
    if (newest == 0) {
        wanted.owner = 0;
        return;
    }
    // Only the current owner is asked, since the claims between it and the newest have already
    // been settled. A refused claim stays in the list and can become owner when the holder is
    // released.
    const Claim& holder = wanted.claims[wanted.owner];
    if (mayTakeOver(holder, claim)) {
        wanted.owner = newest;
        return;
    }
    // Only a holder that reads back refuses.
    const ParsedProfile& held = *profileOf(holder.profile);
    const ParsedProfile* offered = profileOf(claim.profile);
    logMsg(LOG_WARNING, kRefusedTakeOver, target.c_str(), holder.profile.c_str(), protectionText(held).c_str(),
           trustLevelName(held.trustLevel), claim.type.c_str(), claim.payload.c_str(), claim.profile.c_str(),
           trustLevelName(offered ? offered->trustLevel : SignatureVerifier::UNSIGNED));
}

void TargetOwnership::release(const std::string& target, const Claim& claim) {
    const auto it = mTargets.find(target);
    if (it == mTargets.end()) return;
    Wanted& wanted = it->second;
    const auto at = std::find(wanted.claims.begin(), wanted.claims.end(), claim);
    if (at == wanted.claims.end()) return;
    // Taken before the erase, which invalidates the iterator; the branches below compare it with
    // the owner's old index.
    const size_t index = static_cast<size_t>(at - wanted.claims.begin());
    wanted.claims.erase(at);
    if (wanted.claims.empty()) {
        // Dropping the entry keeps the rule that claims is never empty, on which every lookup of
        // claims[owner] rests.
        mTargets.erase(it);
    } else if (index == wanted.owner) {
        wanted.owner = ownerByRule(wanted);
    } else if (index < wanted.owner) {
        // The owner stays the same but moves down one place: with owner 2, releasing claim 0 makes
        // it 1. Releasing a claim newer than the owner needs no change.
        --wanted.owner;
    }
}

void TargetOwnership::releaseProfile(Change& change, const std::set<std::string>& placedLater) {
    // Collected first, because release erases claims and whole targets, which would break the
    // loops over them.
    std::vector<std::pair<std::string, Claim>> held;
    for (const auto& [target, wanted] : mTargets)
        for (const Claim& c : wanted.claims)
            if (c.profile == change.changing) held.emplace_back(target, c);
    for (const auto& [target, c] : held) {
        touch(change, target);
        // Targets in placedLater get their slot from install instead, so that their step comes
        // where the new version lists the payload.
        if (!placedLater.count(target)) place(change, target);
        release(target, c);
    }
}

void TargetOwnership::ownerSteps(const Before& before, const std::string& target, const std::string& renewed,
                                 std::vector<HandlerStep>& out) const {
    const auto it = mTargets.find(target);
    // Nobody wants the target any more, so whatever its former owner put there is reverted.
    if (it == mTargets.end()) {
        if (before.held) out.push_back({HandlerStep::REVERT, before.owner.profile, before.payload});
        return;
    }
    const Claim& owner = it->second.claims[it->second.owner];
    const bool kept = before.held && before.owner == owner;
    // An owner that was in effect before and is not being renewed needs no work. load and remove
    // pass an empty uuid for renewed, so there only changes of owner give steps.
    if (kept && owner.profile != renewed) return;
    ParsedPayload payload;
    if (!payloadOf(owner, payload)) {
        logMsg(LOG_WARNING, "nimbalprofiled: %s: payload uuid=%s of profile uuid=%s does not read back, not applied",
               target.c_str(), owner.payload.c_str(), owner.profile.c_str());
        return;
    }
    // Another type writes other files under the same name: they go first.
    if (before.held && before.owner.type != owner.type)
        out.push_back({HandlerStep::REVERT, before.owner.profile, before.payload});
    if (before.held && !kept)
        logMsg(LOG_INFO, "nimbalprofiled: %s passes from profile uuid=%s to payload uuid=%s of profile uuid=%s",
               target.c_str(), before.owner.profile.c_str(), owner.payload.c_str(), owner.profile.c_str());
    // Reached for a newly held target, a changed owner, or an owner from the renewed profile. When
    // old and new owner share a type no revert precedes this, and the new payload is applied
    // straight over the old one.
    out.push_back({HandlerStep::APPLY, owner.profile, std::move(payload)});
}

std::vector<HandlerStep> TargetOwnership::finish(Change& change, const std::string& renewed) {
    std::vector<HandlerStep> steps;
    // Owners are compared only now that all claims and releases are done, so a target that changed
    // hands several times gives steps for the net change alone.
    for (Slot& slot : change.slots) {
        // An empty target marks a slot whose step was complete from the start, for a payload that
        // wants no target.
        if (slot.target.empty())
            steps.push_back(std::move(slot.step));
        else
            ownerSteps(change.before[slot.target], slot.target, renewed, steps);
    }
    // Cleared after the steps are worked out, since payloadOf reads the new version through it,
    // and before returning, since it points at the caller's object.
    mPending = nullptr;
    saveRecord();
    return steps;
}

std::vector<HandlerStep> TargetOwnership::install(const ParsedProfile* previous, const ParsedProfile& profile) {
    Change change;
    change.changing = profile.uuid;
    // Former owners from this profile are to be reverted with the payloads of the old version, not
    // with those of the new one.
    change.version = previous;
    std::string target;
    std::set<std::string> wanted;
    for (const ParsedPayload& p : profile.payloads)
        if (payloadTarget(p, target)) wanted.insert(target);
    // What the new version no longer carries goes first, last first.
    if (previous != nullptr) {
        for (auto it = previous->payloads.rbegin(); it != previous->payloads.rend(); ++it) {
            if (!payloadTarget(*it, target)) {
                // A payload without a target has no claim to compare, so the two versions are
                // compared directly. One that both carry is not reverted, only applied again
                // below.
                if (!carries(profile, *it)) change.slots.push_back({"", {HandlerStep::REVERT, profile.uuid, *it}});
            } else if (!wanted.count(target)) {
                place(change, target);
            }
        }
    }
    // Installing again makes the profile's payloads the newest that want their targets.
    for (const std::string& t : wanted) touch(change, t);
    // The touch calls above also cover targets that only other profiles hold, which releaseProfile
    // does not visit.
    releaseProfile(change, wanted);
    // From here on the takeover rule and finish see the version being installed when they look up
    // this uuid.
    mPending = &profile;
    for (const ParsedPayload& p : profile.payloads) {
        if (!payloadTarget(p, target)) {
            change.slots.push_back({"", {HandlerStep::APPLY, profile.uuid, p}});
            continue;
        }
        // Two payloads of the profile that want one target share a slot. If the first got the
        // target, the second takes it over, and finish applies only the second.
        claim(target, {profile.uuid, p.type, p.uuid});
        place(change, target);
    }
    return finish(change, profile.uuid);
}

std::vector<HandlerStep> TargetOwnership::remove(const ParsedProfile& profile) {
    Change change;
    change.changing = profile.uuid;
    change.version = &profile;
    std::string target;
    // The slots are made last first, so the profile is undone in the reverse of its listed order.
    for (auto it = profile.payloads.rbegin(); it != profile.payloads.rend(); ++it) {
        if (payloadTarget(*it, target))
            place(change, target);
        else
            change.slots.push_back({"", {HandlerStep::REVERT, profile.uuid, *it}});
    }
    // Runs after the loop has fixed the order of the slots. With nothing in placedLater, it also
    // places targets the profile still claims but no longer lists.
    releaseProfile(change, {});
    return finish(change, "");
}

std::vector<HandlerStep> TargetOwnership::load() {
    Change change;
    timespec written{};
    const bool recorded = readRecord(written);
    if (!recorded) {
        // With an empty table touch notes every target as not held, so finish applies every owner
        // that reads back.
        mTargets.clear();
        if (fileExists(kTargetsFile))
            logMsg(LOG_WARNING, "nimbalprofiled: %s is damaged, rebuilding it from the stored profiles", kTargetsFile);
    }
    // Claims of profiles or payloads the store no longer holds.
    const std::vector<std::string>& installed = mStore.listUuids();
    std::vector<std::pair<std::string, Claim>> stale;
    for (const auto& [target, wanted] : mTargets) {
        for (const Claim& c : wanted.claims) {
            // A profile that is listed but cannot be read keeps its claims: a failed read does not
            // count as a removal. Only an unlisted profile, or a readable one without the payload,
            // makes a claim stale.
            const bool listed = std::find(installed.begin(), installed.end(), c.profile) != installed.end();
            const ParsedProfile* profile = listed ? mStore.find(c.profile) : nullptr;
            ParsedPayload payload;
            if (!listed || (profile != nullptr && !payloadIn(*profile, c, payload))) stale.emplace_back(target, c);
        }
    }
    // Stale claims go before claimStored adds new ones, so a new claim is not refused by a holder
    // that is gone.
    for (const auto& [target, c] : stale) {
        touch(change, target);
        place(change, target);
        release(target, c);
    }
    claimStored(change, recorded ? &written : nullptr);
    return finish(change, "");
}

void TargetOwnership::claimStored(Change& change, const timespec* recorded) {
    // Install order: when each stored version was saved, then list order.
    const std::vector<std::string>& uuids = mStore.listUuids();
    // Every save is followed by a record update, so an older profile's claims
    // are in the record already; reading it would only cost time.
    std::vector<size_t> order;
    for (size_t i = 0; i < uuids.size(); ++i)
        if (recorded == nullptr || mStore.changedSince(uuids[i], *recorded)) order.push_back(i);
    // Indexed like uuids. Only the entries named in order are filled, and the sort looks at no
    // others.
    std::vector<long long> savedAt(uuids.size());
    for (size_t i : order) savedAt[i] = mStore.installedAt(uuids[i]);
    // A stable sort keeps list order for equal times: saved at 20, 10 and 10, the profiles are
    // claimed in the order 1, 2, 0.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return savedAt[a] < savedAt[b]; });
    std::string target;
    for (size_t i : order) {
        const ParsedProfile* profile = mStore.find(uuids[i]);
        if (profile == nullptr) continue;
        for (const ParsedPayload& p : profile->payloads) {
            if (!payloadTarget(p, target)) continue;
            const Claim c{profile->uuid, p.type, p.uuid};
            const auto it = mTargets.find(target);
            // A recorded claim keeps its place and so its age; claiming it again would make it the
            // newest and could change the owner.
            if (it != mTargets.end() &&
                std::find(it->second.claims.begin(), it->second.claims.end(), c) != it->second.claims.end())
                continue;
            touch(change, target);
            place(change, target);
            claim(target, c);
        }
    }
}

bool TargetOwnership::readRecord(timespec& written) {
    std::string text;
    struct stat st {};
    if (::stat(rooted(kTargetsFile).c_str(), &st) != 0 || !readFile(kTargetsFile, text)) return false;
    // This is the stamp saveRecord leaves, whether it wrote the file or only renewed its time.
    // load uses it only when the text parses as well.
    written = st.st_mtim;
    return parseRecord(text, mTargets);
}

bool TargetOwnership::parseRecord(const std::string& text, Targets& out) {
    Targets targets;
    std::map<std::string, int> owners;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still read; start then lands past the end of the text
        // and stops the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> items;
        if (!jsonStringList(line, items) || items.size() != 5 || (!items[4].empty() && items[4] != kOwnerMark))
            return false;
        Wanted& wanted = targets[items[0]];
        wanted.claims.push_back({items[1], items[2], items[3]});
        if (!items[4].empty()) {
            // The owner is the position within its target: two lines for one target, the second
            // marked, give owner 1. The order of the lines is therefore the age of the claims.
            wanted.owner = wanted.claims.size() - 1;
            ++owners[items[0]];
        }
    }
    // Exactly one mark per target is required. With none, owner would silently stay 0; with two,
    // the last would win.
    for (const auto& [target, wanted] : targets)
        if (owners[target] != 1) return false;
    // Assigned only on success, so a damaged record leaves the caller's table as it was.
    out = std::move(targets);
    return true;
}

void TargetOwnership::saveRecord() const {
    std::string text = kRecordHeader;
    for (const auto& [target, wanted] : mTargets) {
        for (size_t i = 0; i < wanted.claims.size(); ++i) {
            const Claim& c = wanted.claims[i];
            text += "[";
            // The order has to match items[0] to items[3] in parseRecord: target, profile, type,
            // payload.
            for (const std::string* item : {&target, &c.profile, &c.type, &c.payload}) {
                appendJsonQuoted(text, *item);
                text += ",";
            }
            appendJsonQuoted(text, i == wanted.owner ? kOwnerMark : "");
            text += "]\n";
        }
    }
    std::string current;
    // An unchanged record is only stamped: its time says which saved
    // profiles it covers.
    if (readFile(kTargetsFile, current) && current == text &&
        ::utimensat(AT_FDCWD, rooted(kTargetsFile).c_str(), nullptr, 0) == 0)
        return;
    // Reached when the text differs, the file cannot be read or its time cannot be set.
    writeFile(kTargetsFile, text, kRecordMode);
}

}  // namespace nimbalos::profile
