/*
 * Keeps, per uuid, a count of wrong passwords and the time before which mayCheck refuses; the
 * caller passes in the current time and reports each wrong password through failed.
 */
#include "RemovalBackoff.h"

#include <algorithm>

namespace nimbalos::profile {
namespace {

constexpr unsigned kFreeAttempts = 5;
constexpr std::chrono::seconds kFirstDelay{1};
constexpr std::chrono::seconds kLongestDelay{300};

}  // namespace

bool RemovalBackoff::mayCheck(const std::string& uuid, Clock::time_point now) const {
    const auto it = mRecords.find(uuid);
    return it == mRecords.end() || now >= it->second.refusedUntil;
}

std::chrono::seconds RemovalBackoff::failed(const std::string& uuid, Clock::time_point now) {
    Record& record = mRecords[uuid];
    ++record.failures;
    if (record.failures < kFreeAttempts) return std::chrono::seconds{0};
    // 2^9 s already passes the longest delay; a larger shift would overflow.
    const unsigned doublings = std::min(record.failures - kFreeAttempts, 9u);
    // The fifth failure gives 1 s, the ninth 1 << 4 = 16 s, and from the fourteenth on 512 s is
    // cut to 300 s.
    const std::chrono::seconds delay = std::min(kFirstDelay * (1u << doublings), kLongestDelay);
    record.refusedUntil = now + delay;
    return delay;
}

}  // namespace nimbalos::profile
