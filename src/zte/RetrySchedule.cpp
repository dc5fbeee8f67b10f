/*
 * Decides when the next enrollment attempt may start, and turns a Retry-After header into a delay
 * for that decision. nextAttemptTime() works on its arguments alone: the end of an attempt leads
 * to a random wait within the back-off window or one based on the server's hint, while a
 * connectivity event can only bring a planned attempt forward. RetryRandom supplies the draws for
 * its `draw` input, and parseRetryAfter() the delays for its `serverHint`.
 */
#include "zte/RetrySchedule.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>

#include "Log.h"

namespace nimbalos::zte {
namespace {

// A server asking for more than this is broken or hostile; its word is not taken.
constexpr std::chrono::seconds kLongestHint = std::chrono::hours(24 * 7);

RetryDelay scaled(RetryDelay d, double factor) {
    return RetryDelay(static_cast<RetryDelay::rep>(static_cast<double>(d.count()) * factor));
}

bool twoDigits(std::string_view s, size_t at, int& out) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// `count` is needed because the day table fills just 7 of its 12 places; the rest are null
// pointers, which must not be compared as text.
int indexIn(std::string_view word, const std::array<const char*, 12>& names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (word == names[i]) return static_cast<int>(i);
    return -1;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", as seconds since the epoch.
std::optional<std::time_t> imfFixdate(std::string_view s) {
    static const std::array<const char*, 12> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
        s[22] != ':' || s.substr(25) != " GMT" || indexIn(s.substr(0, 3), kDays, 7) < 0)
        return std::nullopt;
    std::tm tm{};
    int century = 0, year = 0;
    tm.tm_mon = indexIn(s.substr(8, 3), kMonths, 12);
    if (tm.tm_mon < 0 || !twoDigits(s, 5, tm.tm_mday) || !twoDigits(s, 12, century) || !twoDigits(s, 14, year) ||
        !twoDigits(s, 17, tm.tm_hour) || !twoDigits(s, 20, tm.tm_min) || !twoDigits(s, 23, tm.tm_sec))
        return std::nullopt;
    // tm_year counts from 1900: "1994" is read as 19 and 94, giving 1900 + 94 - 1900 = 94.
    tm.tm_year = century * 100 + year - 1900;
    if (tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return std::nullopt;
    // timegm normalises `tm` in place, so the values as given must be kept for the comparison
    // below.
    const std::tm asGiven = tm;
    const std::time_t t = timegm(&tm);
    // timegm rolls 31 Feb over into March; such a date names no day.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != asGiven.tm_mday || tm.tm_mon != asGiven.tm_mon)
        return std::nullopt;
    return t;
}

}  // namespace

RetryDelay backOffWindow(const RetryPolicy& policy, unsigned failures) {
    RetryDelay window = policy.base;
    // With the default policy 1, 2 and 3 failures give 1, 2 and 4 minutes; 7 failures reach 64 and
    // are cut to 60. Stopping at the cap also keeps a long run of failures from overflowing the
    // delay. Zero failures give `base`.
    for (unsigned i = 1; i < failures && window < policy.cap; ++i) window *= 2;
    return std::min(window, policy.cap);
}

std::optional<RetryTime> nextAttemptTime(const RetryPolicy& policy, const RetryInput& in) {
    if (in.lastEnd == AttemptEnd::FINAL) return std::nullopt;
    if (in.trigger == RetryTrigger::CONNECTIVITY) {
        RetryTime earliest = in.now;
        switch (in.lastEnd) {
            case AttemptEnd::NONE: break;
            case AttemptEnd::NO_ANSWER:
                // If the last attempt began 10 s ago and the spacing is 30 s, the new network gets
                // its attempt in 20 s.
                if (in.lastAttempt) earliest = std::max(in.now, *in.lastAttempt + policy.spacing);
                break;
            // The server has said when to come back; a new network changes nothing for it.
            case AttemptEnd::ANSWERED:
            case AttemptEnd::TRY_LATER:
            case AttemptEnd::FINAL: return in.planned;
        }
        // An attempt already planned for an earlier time stays; an event never postpones one.
        return in.planned ? std::min(*in.planned, earliest) : earliest;
    }
    RetryDelay wait;
    // The jitter is only added, so devices given the same hint spread out after it and not before.
    // A hint of 100 s with a draw of 0.5 waits 100 + 25 = 125 s. `hintCap` bounds the sum.
    if (in.lastEnd == AttemptEnd::TRY_LATER && in.serverHint)
        wait = std::min(*in.serverHint + scaled(*in.serverHint, in.draw / 2), policy.hintCap);
    else
        wait = scaled(backOffWindow(policy, std::max(in.failures, 1u)), in.draw);
    const RetryTime at = in.now + wait;
    // A draw near 0 makes the wait almost nothing; the spacing then sets the time. It counts from
    // the start of the last attempt, so one that ran longer than the spacing adds no delay here.
    return in.lastAttempt ? std::max(at, *in.lastAttempt + policy.spacing) : at;
}

std::optional<RetryDelay> parseRetryAfter(std::string_view value, std::time_t nowUnix) {
    // all_of is true for an empty range, so without this test an empty header would mean zero
    // seconds.
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long long seconds = 0;
        for (const char c : value) {
            seconds = seconds * 10 + (c - '0');
            // Checking after each digit keeps `seconds` from overflowing however long the number
            // is. 604800, one week, is still accepted.
            if (seconds > kLongestHint.count()) return std::nullopt;
        }
        return std::chrono::seconds(seconds);
    }
    const std::optional<std::time_t> at = imfFixdate(value);
    if (!at) return std::nullopt;
    // A date already past means now.
    if (*at <= nowUnix) return RetryDelay::zero();
    if (*at - nowUnix > kLongestHint.count()) return std::nullopt;
    return std::chrono::seconds(*at - nowUnix);
}

RetryRandom::RetryRandom() {
    std::array<uint32_t, 8> seed{};
    if (getrandom(seed.data(), sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
        // Still distinct per device and per start, if not unpredictable.
        logMsg(LOG_WARNING, "[ZTE watcher] no kernel randomness for the retry schedule; seeding from the clock");
        const auto t = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        seed = {static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(::getpid())};
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    // A default-constructed engine yields the same sequence everywhere, so this seeding is what
    // sets devices apart.
    mEngine.seed(sequence);
}

// The top 53 bits as a fraction: every value of [0, 1) a double can hold
// at that step, never 1.
double RetryRandom::draw() { return static_cast<double>(mEngine() >> 11) * 0x1.0p-53; }

}  // namespace nimbalos::zte
