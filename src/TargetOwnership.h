#pragma once
// Which installed payload is in effect on each target a payload writes: the
// payloads that want a target, in install order, one of them its owner.
// Decides the handler work that an install or a removal does (the caller
// runs it) and keeps the record in the state directory.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ProfileParser.h"
#include "ProfileStore.h"

namespace nimbalos::profile {

inline constexpr const char* kTargetsFile = "/var/lib/nimbalprofiled/targets.list";

struct HandlerStep {
    enum Action { APPLY, REVERT };
    Action action;
    std::string profile;  // the uuid of the profile the payload belongs to
    ParsedPayload payload;
};

class TargetOwnership {
public:
    // One installed payload that wants a target.
    struct Claim {
        std::string profile;  // the profile's uuid
        std::string type;
        std::string payload;  // the payload's uuid
        bool operator==(const Claim&) const = default;
    };
    struct Wanted {
        std::vector<Claim> claims;  // oldest first; never empty
        size_t owner = 0;
    };

    using Targets = std::map<std::string, Wanted>;
    // The record's text read back; false when it is damaged.
    static bool parseRecord(const std::string& text, Targets& out);

    explicit TargetOwnership(const ProfileStore& store) : mStore(store) {}

    // Reads the record, or rebuilds it from the stored profiles when it is
    // missing or damaged, and brings it in line with the store; the steps put
    // in effect what that changed (after a rebuild: every owner).
    std::vector<HandlerStep> load();
    // `profile` has just been saved in place of `previous` (null when new):
    // its payloads become the newest that want their targets.
    std::vector<HandlerStep> install(const ParsedProfile* previous, const ParsedProfile& profile);
    // `profile` is about to leave the store.
    std::vector<HandlerStep> remove(const ParsedProfile& profile);

    const Targets& targets() const { return mTargets; }

private:
    struct Before {
        bool held = false;
        Claim owner;
        ParsedPayload payload;
    };
    // One step of an operation, or (with a target) the target's change of
    // owner, worked out once the operation is done.
    struct Slot {
        std::string target;
        HandlerStep step;
    };
    // One operation: the targets it touched with their owners before it,
    // and its slots in order.
    struct Change {
        // The profile the operation installs or removes, and its version to
        // take payloads of its former owners from (null: not known).
        std::string changing;
        const ParsedProfile* version = nullptr;
        std::map<std::string, Before> before;
        std::vector<Slot> slots;
        std::set<std::string> placed;
    };

    const ParsedProfile* profileOf(const std::string& uuid) const;
    bool payloadOf(const Claim& claim, ParsedPayload& out) const;
    bool mayTakeOver(const Claim& holder, const Claim& challenger) const;
    size_t ownerByRule(const Wanted& wanted) const;

    // Notes the target's owner, with its payload, before the change.
    void touch(Change& change, const std::string& target) const;
    void place(Change& change, const std::string& target) const;
    void claim(const std::string& target, const Claim& claim);
    void release(const std::string& target, const Claim& claim);
    // Releases every claim of the changing profile, noting each target
    // first and placing those not in `placedLater`.
    void releaseProfile(Change& change, const std::set<std::string>& placedLater);
    // The steps, each target's change of owner in its place. The owner of a
    // target is applied again when it belongs to `renewed`.
    std::vector<HandlerStep> finish(Change& change, const std::string& renewed);
    void ownerSteps(const Before& before, const std::string& target, const std::string& renewed,
                    std::vector<HandlerStep>& out) const;

    // Reads the record; `written` is when it was last brought up to date.
    bool readRecord(timespec& written);
    // Claims what stored profiles want and the record lacks; only profiles
    // changed since `recorded` are read, all of them without it.
    void claimStored(Change& change, const timespec* recorded);
    void saveRecord() const;

    const ProfileStore& mStore;
    Targets mTargets;
    // The version being installed, before every lookup of its uuid.
    const ParsedProfile* mPending = nullptr;
};

}  // namespace nimbalos::profile
