#pragma once
// The payload status records of the installed profiles: what the install
// pipeline and verification found, held in memory and kept in the store
// beside each profile, with every change of a payload's state told to an
// observer (the bus signals).
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include "ProfileParser.h"
#include "ProfileStatus.h"
#include "ProfileStore.h"

namespace nimbalos::profile {

class StatusBook {
public:
    using Observer = std::function<void(const std::string& profile, const std::string& payload, PayloadState state)>;

    explicit StatusBook(const ProfileStore& store) : mStore(store) {}
    void setObserver(Observer observer) { mObserver = std::move(observer); }

    // The outcome of applying (or reverting) `payload` of `profile` at `now`:
    // the report's files replace what the record had, its reason becomes the
    // payload's reason.
    void recordApply(const std::string& profile, const ParsedPayload& payload, PayloadState state,
                     const StepReport& report, int64_t now);
    // The outcome of a verification at `now`. Only a change of state (or of
    // reason) is written to the store; the time alone is kept in memory.
    void recordVerified(const std::string& profile, const std::string& payload, PayloadState state,
                        const std::string& reason, int64_t now);
    // The profile has left the store; so has its record.
    void forget(const std::string& profile) {
        mRecords.erase(profile);
        mUnwritten.erase(profile);
    }

    // While one is alive, records are written to the store once, when the
    // last one ends: a profile with many payloads costs one write, not one
    // per payload. Observers still hear of each change at once.
    class Batch {
    public:
        explicit Batch(StatusBook& book) : mBook(book) { ++mBook.mBatches; }
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        StatusBook& mBook;
    };

    // The profile's record as last written, read from the store on first
    // use; empty for a profile without one.
    const ProfileStatusRecord& record(const std::string& profile);

private:
    PayloadStatus& entry(const std::string& profile, const std::string& payload, const std::string& type);
    void changed(const std::string& profile, const PayloadStatus& before, const PayloadStatus& after);
    void write(const std::string& profile);

    const ProfileStore& mStore;
    Observer mObserver;
    std::unordered_map<std::string, ProfileStatusRecord> mRecords;
    unsigned mBatches = 0;
    std::set<std::string> mUnwritten;
};

}  // namespace nimbalos::profile
