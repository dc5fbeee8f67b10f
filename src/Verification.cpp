/*
 * Checks that what the payloads in effect wrote is still in place, and applies again those that
 * differ. queueAll asks for files and live state, queueFolders for files only; slice works the
 * queue off in timed portions, and takeSummary ends the pass and hands out its results. mInPass
 * and mLiveInPass remember what a pass has queued, so a payload is checked again only when a live
 * check follows a files-only one. Without takeSummary between passes, payloads checked before
 * would not be queued again.
 */
#include "Verification.h"

#include <ctime>
#include <filesystem>

#include "Log.h"
#include "payloads/LiveState.h"
#include "payloads/PayloadHandler.h"
#include "base/Files.h"
#include "payloads/PayloadHandlers.h"

namespace nimbalos::profile {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Logged-only payloads write nothing; superseded and refused ones are not
// in effect: none of them is checked.
bool checkable(PayloadState state) {
    return state != PayloadState::LOGGED_ONLY && state != PayloadState::SUPERSEDED && state != PayloadState::CONFLICT;
}

// The state a payload keeps when nothing differs: a drifted one is found in
// place again, a correction or a failure stays on record, and an unknown one
// (a store from before the records) stays unknown: without a record of what
// it wrote, finding nothing amiss proves little.
PayloadState stateWhenClean(PayloadState state) {
    return state == PayloadState::DRIFTED ? PayloadState::APPLIED : state;
}

const ParsedPayload* payloadOf(const ParsedProfile& profile, const std::string& uuid) {
    for (const ParsedPayload& p : profile.payloads)
        if (p.uuid == uuid) return &p;
    return nullptr;
}

// "/etc/a/b.conf" gives "/etc/a", without a trailing slash. queueFolders compares these strings
// exactly, so its folders must be written the same way.
std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

void addTo(std::string& text, const std::string& more) {
    if (!text.empty()) text += "; ";
    text += more;
}

}  // namespace

// One entry per target. Payloads held back by an owner are left out, and so are those that want no
// target, as the table does not know them.
std::vector<Verification::Owner> Verification::owners() const {
    std::vector<Owner> out;
    for (const auto& [target, wanted] : mOwnership.targets()) {
        const TargetOwnership::Claim& owner = wanted.claims[wanted.owner];
        out.push_back({owner.profile, owner.payload});
    }
    return out;
}

void Verification::queue(const Owner& owner, bool live) {
    const std::pair<std::string, std::string> key{owner.profile, owner.payload};
    const bool inPass = !mInPass.insert(key).second;
    // Dropped if already in the pass, unless this call is the first to ask for live state.
    if (inPass && (!live || mLiveInPass.count(key) != 0)) return;
    if (live) mLiveInPass.insert(key);
    // A files-only check still waiting becomes a full one.
    if (inPass)
        for (Item& item : mQueue) {
            if (item.profile != owner.profile || item.payload != owner.payload) continue;
            item.live = true;
            return;
        }
    // Reached for a payload new to the pass, or for one whose files-only check has already left
    // the queue; that one is checked a second time, now with live state.
    mQueue.push_back({owner.profile, owner.payload, live});
}

void Verification::queueAll() {
    for (const Owner& owner : owners()) queue(owner, true);
}

void Verification::queueFolders(const std::set<std::string>& folders) {
    for (const Owner& owner : owners()) {
        const PayloadStatus* status = mStatus.record(owner.profile).find(owner.payload);
        if (status == nullptr) continue;
        for (const WrittenFile& file : status->files) {
            if (folders.count(folderOf(file.path)) == 0) continue;
            // One matching folder is enough, since the check covers all files of the payload.
            queue(owner, false);
            break;
        }
    }
}

bool Verification::slice(std::chrono::microseconds budget) {
    if (mQueue.empty()) return true;
    const Clock::time_point end = Clock::now() + budget;
    // At least one item is checked even with a budget of zero, so repeated calls get through the
    // queue. A check is not interrupted, so a slow one can overrun the budget.
    do {
        // Copied, because pop_front destroys the element.
        const Item item = mQueue.front();
        mQueue.pop_front();
        check(item);
    } while (!mQueue.empty() && Clock::now() < end);
    return mQueue.empty();
}

Verification::Summary Verification::takeSummary() {
    // The next pass asks the consumers afresh; one that joins this pass
    // uses what it was told.
    forgetLiveState();
    mInPass.clear();
    mLiveInPass.clear();
    Summary out = std::move(mSummary);
    // A moved-from object need not be empty, so the counters and lists are reset explicitly for
    // the next pass.
    mSummary = {};
    return out;
}

std::set<std::string> Verification::recordedFolders() {
    std::set<std::string> out;
    for (const Owner& owner : owners())
        if (const PayloadStatus* status = mStatus.record(owner.profile).find(owner.payload))
            for (const WrittenFile& file : status->files) out.insert(folderOf(file.path));
    return out;
}

// Several payloads may write the same file. The later write makes the earlier one's recorded hash
// outdated, which is not drift; without this test the two would be applied over each other in
// turn.
bool Verification::writtenLaterByOther(const std::string& path, const Item& item, int64_t since) {
    for (const Owner& owner : owners()) {
        if (owner.profile == item.profile && owner.payload == item.payload) continue;
        const PayloadStatus* other = mStatus.record(owner.profile).find(owner.payload);
        // An equal time counts as later: for since 100, a payload applied at 100 excuses the
        // difference and one applied at 99 does not.
        if (other == nullptr || !checkable(other->state) || other->appliedAt < since) continue;
        for (const WrittenFile& file : other->files)
            if (file.path == path) return true;
    }
    return false;
}

std::string Verification::differences(const Item& item, const ParsedPayload& payload, const PayloadStatus& status) {
    std::string differed;
    for (const WrittenFile& file : status.files) {
        std::string content;
        // Any failure to read the file is reported as missing, not only its absence.
        if (!readFile(file.path, content)) {
            if (!writtenLaterByOther(file.path, item, status.appliedAt)) addTo(differed, file.path + " is missing");
        } else if (sha256Of(content) != file.sha256 && !writtenLaterByOther(file.path, item, status.appliedAt)) {
            addTo(differed, file.path + " was changed");
        }
    }
    PayloadHandler* handler = PayloadHandlerRegistry::get(payload.type);
    std::string reason;
    // A files-only item skips the handler, and a type without a handler is judged by its files
    // alone.
    if (item.live && handler != nullptr && !handler->verify(payload, reason)) addTo(differed, reason);
    return differed;
}

void Verification::check(const Item& item) {
    const ParsedProfile* profile = mStore.find(item.profile);
    const ParsedPayload* found = profile != nullptr ? payloadOf(*profile, item.payload) : nullptr;
    // The profile or payload can be gone by the time its item comes up; it is then dropped without
    // being counted.
    if (found == nullptr) return;
    // A copy: applying again may look the profile up anew.
    const ParsedPayload payload = *found;
    const PayloadStatus* status = mStatus.record(item.profile).find(item.payload);
    const PayloadStatus none;
    // Without a record the default status stands in, and only a live check can find a difference.
    const PayloadStatus& recorded = status != nullptr ? *status : none;
    if (!checkable(recorded.state)) return;
    ++mSummary.checked;
    const std::string differed = differences(item, payload, recorded);
    if (differed.empty()) {
        if (status == nullptr) return;
        const PayloadState kept = stateWhenClean(recorded.state);
        // The reason goes with the state: a drifted payload found in place again loses its drift
        // text, while a failed one keeps both state and reason.
        mStatus.recordVerified(item.profile, item.payload, kept, kept == recorded.state ? recorded.reason : "",
                               nowSeconds());
        return;
    }
    correct(item, payload, differed);
}

void Verification::correct(const Item& item, const ParsedPayload& payload, const std::string& differed) {
    mSummary.drifted.push_back(item.payload);
    // Recorded before applying again, so that the drift does not overwrite a result stored by that
    // call.
    mStatus.recordVerified(item.profile, item.payload, PayloadState::DRIFTED, differed, nowSeconds());
    // Any outcome but FAILED counts as corrected. The uuid is thus listed under drifted and under
    // one of corrected or failed.
    if (mReapply(item.profile, payload) != PayloadState::FAILED) {
        mSummary.corrected.push_back(item.payload);
        logMsg(LOG_NOTICE, "nimbalprofiled: corrected payload uuid=%s type=%s of profile uuid=%s: %s",
               item.payload.c_str(), payload.type.c_str(), item.profile.c_str(), differed.c_str());
        return;
    }
    // Looked up afresh, because the record may have changed while the payload was applied again.
    const PayloadStatus* after = mStatus.record(item.profile).find(item.payload);
    const std::string reason = after != nullptr ? after->reason : "";
    mSummary.failed.push_back(item.payload);
    logMsg(LOG_NOTICE,
           "nimbalprofiled: payload uuid=%s type=%s of profile uuid=%s drifted (%s) and applying it again failed: %s",
           item.payload.c_str(), payload.type.c_str(), item.profile.c_str(), differed.c_str(), reason.c_str());
}

}  // namespace nimbalos::profile
