/*
 * Updates payload statuses in memory and passes changes on to the store and the observer. The two
 * recording methods fetch the entry, copy its old value and overwrite it; changed then writes the
 * profile's whole record at once or, during a Batch, queues the profile for the last Batch to
 * write. Records are loaded from the store on first use.
 */
#include "StatusBook.h"

#include "Log.h"

namespace nimbalos::profile {

const ProfileStatusRecord& StatusBook::record(const std::string& profile) {
    auto it = mRecords.find(profile);
    if (it == mRecords.end()) {
        ProfileStatusRecord loaded;
        if (!mStore.readStatus(profile, loaded)) loaded = {};
        it = mRecords.emplace(profile, std::move(loaded)).first;
    }
    return it->second;
}

PayloadStatus& StatusBook::entry(const std::string& profile, const std::string& payload, const std::string& type) {
    // Loads the stored record first; otherwise mRecords[profile] would create an empty one and the
    // next write would replace what the store holds.
    record(profile);
    ProfileStatusRecord& rec = mRecords[profile];
    if (PayloadStatus* found = rec.find(payload)) return *found;
    rec.payloads.push_back({});
    rec.payloads.back().uuid = payload;
    rec.payloads.back().type = type;
    return rec.payloads.back();
}

void StatusBook::write(const std::string& profile) {
    if (!mStore.writeStatus(profile, mRecords[profile]))
        logMsg(LOG_WARNING, "nimbalprofiled: cannot keep the status of profile uuid=%s", profile.c_str());
}

void StatusBook::changed(const std::string& profile, const PayloadStatus& before, const PayloadStatus& after) {
    if (mBatches > 0)
        mUnwritten.insert(profile);
    else
        write(profile);
    if (before.state != after.state && mObserver) mObserver(profile, after.uuid, after.state);
}

StatusBook::Batch::~Batch() {
    if (--mBook.mBatches > 0) return;
    for (const std::string& profile : mBook.mUnwritten) mBook.write(profile);
    mBook.mUnwritten.clear();
}

void StatusBook::recordApply(const std::string& profile, const ParsedPayload& payload, PayloadState state,
                             const StepReport& report, int64_t now) {
    PayloadStatus& status = entry(profile, payload.uuid, payload.type);
    // A copy, because status refers to the entry overwritten below and changed compares the old
    // state with the new.
    const PayloadStatus before = status;
    status.type = payload.type;
    status.state = state;
    status.reason = report.reason;
    status.appliedAt = now;
    status.files = report.written;
    changed(profile, before, status);
}

void StatusBook::recordVerified(const std::string& profile, const std::string& payload, PayloadState state,
                                const std::string& reason, int64_t now) {
    PayloadStatus& status = entry(profile, payload, "");
    const PayloadStatus before = status;
    status.state = state;
    status.reason = reason;
    status.verifiedAt = now;
    // A repeat with the same state and reason leaves the new verifiedAt in memory until a later
    // write of this profile carries it along.
    if (before.state != state || before.reason != reason) changed(profile, before, status);
}

}  // namespace nimbalos::profile
