#pragma once
// When the next enrollment attempt may start: jittered back-off, the server's
// Retry-After, and a minimum spacing between attempts however often
// connectivity events arrive. Pure: the clock reading and the random draw are
// inputs, so the whole policy is tested as a table and driven by the fleet
// simulation exactly as the daemon drives it.
#include <chrono>
#include <ctime>
#include <optional>
#include <random>
#include <string_view>

namespace nimbalos::zte {

using RetryClock = std::chrono::steady_clock;
using RetryTime = RetryClock::time_point;
using RetryDelay = std::chrono::milliseconds;

struct RetryPolicy {
    // The back-off window starts at `base`, doubles per unsuccessful attempt
    // and stops growing at `cap`.
    RetryDelay base = std::chrono::minutes(1);
    RetryDelay cap = std::chrono::hours(1);
    // Attempts start at least this far apart.
    RetryDelay spacing = std::chrono::seconds(30);
    // The longest wait a server's Retry-After can ask for.
    RetryDelay hintCap = std::chrono::hours(6);
};

// How the last attempt of this run ended, as far as the schedule cares.
enum class AttemptEnd {
    NONE,       // no attempt yet since start-up
    FINAL,      // enrolled or not managed: no attempt follows
    NO_ANSWER,  // the server was not reached (name, connection, TLS): another network may help
    ANSWERED,   // the server answered but did not enrol the device (pending, an error status)
    TRY_LATER,  // the server answered 429 or 503
};

enum class RetryTrigger {
    ATTEMPT_ENDED,  // `now` is the end of the attempt that `lastEnd` describes
    CONNECTIVITY,   // `now` is a full-connectivity event
};

struct RetryInput {
    RetryTrigger trigger = RetryTrigger::CONNECTIVITY;
    AttemptEnd lastEnd = AttemptEnd::NONE;
    // Start of the last attempt; empty before the first.
    std::optional<RetryTime> lastAttempt;
    // Unsuccessful attempts in a row, the one just ended included.
    unsigned failures = 0;
    // The wait a TRY_LATER answer asked for, when it named a usable one.
    std::optional<RetryDelay> serverHint;
    // The attempt already planned, if any.
    std::optional<RetryTime> planned;
    RetryTime now;
    // Uniform in [0, 1): the random part of this decision.
    double draw = 0;
};

// The full-jitter window after `failures` unsuccessful attempts in a row.
RetryDelay backOffWindow(const RetryPolicy& policy, unsigned failures);

// The time of the next attempt; empty when none is due (a final state, or an
// unfinished one that only a later connectivity event or timer may bring).
std::optional<RetryTime> nextAttemptTime(const RetryPolicy& policy, const RetryInput& in);

// A Retry-After value: delay-seconds or an HTTP date (IMF-fixdate, the form
// servers send), relative to `nowUnix`. Empty for anything else: negative,
// garbage, more than a week away.
std::optional<RetryDelay> parseRetryAfter(std::string_view value, std::time_t nowUnix);

// Uniform draws in [0, 1) from a generator seeded from the kernel's random
// source, so the devices of a fleet never share a sequence.
class RetryRandom {
public:
    RetryRandom();
    double draw();

private:
    std::mt19937_64 mEngine;
};

}  // namespace nimbalos::zte
