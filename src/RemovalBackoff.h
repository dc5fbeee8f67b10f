#pragma once
// Slows down guessing a profile's removal password: after five wrong
// passwords, further attempts for that profile are refused unchecked for a
// time that doubles from 1 s to 5 min with each further wrong one. It only
// answers, it never waits.
#include <chrono>
#include <map>
#include <string>

namespace nimbalos::profile {

class RemovalBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // Whether a password for the profile may be checked at `now`.
    bool mayCheck(const std::string& uuid, Clock::time_point now) const;
    // Counts a wrong password; gives how long further attempts are refused
    // (zero while fewer than five were wrong).
    std::chrono::seconds failed(const std::string& uuid, Clock::time_point now);
    // A right password, or the profile is gone: its count starts again.
    void forget(const std::string& uuid) { mRecords.erase(uuid); }

private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point refusedUntil{};
    };
    std::map<std::string, Record> mRecords;
};

}  // namespace nimbalos::profile
