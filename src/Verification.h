#pragma once
// Verification passes: each payload in effect is checked against what its
// last apply left in place (the files it wrote, and where cheap the
// consumer's live state) and applied again through its handler when that
// changed. Profiles are the source of truth: a hand edit is overwritten.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "ProfileStore.h"
#include "StatusBook.h"
#include "TargetOwnership.h"

namespace nimbalos::profile {

class Verification {
public:
    // What one pass found, by payload uuid.
    struct Summary {
        std::size_t checked = 0;
        std::vector<std::string> drifted;
        std::vector<std::string> corrected;
        std::vector<std::string> failed;
    };

    // Applies a payload of a profile again and records the outcome: the
    // state recorded ("corrected" on success).
    using Reapply = std::function<PayloadState(const std::string& profile, const ParsedPayload& payload)>;

    Verification(const ProfileStore& store, const TargetOwnership& ownership, StatusBook& status, Reapply reapply)
        : mStore(store), mOwnership(ownership), mStatus(status), mReapply(std::move(reapply)) {}

    // Adds every payload in effect to the running pass (or begins one), with
    // the consumers' live state checked too.
    void queueAll();
    // Adds the payloads that recorded a file in one of `folders`; only
    // their files are compared.
    void queueFolders(const std::set<std::string>& folders);
    bool running() const { return !mQueue.empty(); }
    // Checks queued payloads until `budget` has passed (at least one); true
    // when the pass has ended (or none ran), its summary ready to take.
    bool slice(std::chrono::microseconds budget);
    Summary takeSummary();

    // The folders holding the files recorded by payloads in effect.
    std::set<std::string> recordedFolders();

private:
    struct Item {
        std::string profile;
        std::string payload;
        bool live;
    };
    // A payload in effect: the owner of the target it writes.
    struct Owner {
        std::string profile;
        std::string payload;
    };

    std::vector<Owner> owners() const;
    void queue(const Owner& owner, bool live);
    void check(const Item& item);
    // What differs from the record, "" when nothing does.
    std::string differences(const Item& item, const ParsedPayload& payload, const PayloadStatus& status);
    // Whether another payload in effect wrote `path` at `since` or later:
    // then the file holds that one's content, not this one's.
    bool writtenLaterByOther(const std::string& path, const Item& item, int64_t since);
    void correct(const Item& item, const ParsedPayload& payload, const std::string& differed);

    const ProfileStore& mStore;
    const TargetOwnership& mOwnership;
    StatusBook& mStatus;
    Reapply mReapply;
    std::deque<Item> mQueue;
    // The payloads of the pass so far (queued or checked) with their live
    // state checked, by profile and payload uuid.
    std::set<std::pair<std::string, std::string>> mInPass;
    std::set<std::pair<std::string, std::string>> mLiveInPass;
    Summary mSummary;
};

}  // namespace nimbalos::profile
