/*
 * Checks three pure pieces of the retry logic without sleeping: nextAttemptTime() picks the time
 * of the next attempt, parseRetryAfter() reads a header value, and RetryRandom supplies the draws.
 * The first two are driven by tables, where a row becomes one named test and the clock and the
 * random draw are plain inputs, so the expected times are exact. In both tables -1 stands for an
 * absent value and is turned into an empty optional or an expected refusal. One further test feeds
 * the planned time back in, as a run of events does.
 */
#include <gtest/gtest.h>

#include <string>

#include "zte/RetrySchedule.h"

using namespace nimbalos::zte;
using namespace std::chrono_literals;

namespace {

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "window stops
// growing at one hour" becomes "window_stops_growing_at_one_hour". Names must stay distinct after
// this, since duplicate test names are refused. The cast matters because isalnum() is undefined
// for negative char values.
std::string caseName(const char* text) {
    std::string name;
    for (const char c : std::string(text)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Times in the table are milliseconds after an arbitrary origin; -1: none.
const RetryTime kOrigin = RetryTime{} + 1000h;
constexpr long long kNone = -1;

// Gives table times their optional form: 30'000 becomes kOrigin plus 30 s, kNone becomes no time
// at all. A moment one millisecond before the origin therefore cannot be written in the table.
std::optional<RetryTime> at(long long ms) {
    if (ms == kNone) return std::nullopt;
    return kOrigin + std::chrono::milliseconds(ms);
}

// One row of inputs and the time wanted. Times count from kOrigin, but hint is a duration, and
// draw is the random number in [0, 1) that scales the window or the extra on top of the hint.
struct ScheduleCase {
    const char* name;
    RetryTrigger trigger;
    AttemptEnd lastEnd;
    long long lastAttempt;
    unsigned failures;
    long long hint;
    long long planned;
    long long now;
    double draw;
    long long want;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name on failure instead
// of the struct's raw bytes.
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

constexpr auto ENDED = RetryTrigger::ATTEMPT_ENDED;
constexpr auto EVENT = RetryTrigger::CONNECTIVITY;
constexpr long long kMin = 60'000;
constexpr long long kHour = 3'600'000;

// Traced: three failures give a window of 1, 2, then 4 minutes; a draw of 0.5 takes 2 minutes and
// now adds 2 s, so 122 s. Seven failures would give 64 minutes, cut to 60. A hint of 120 s with a
// draw of 0.5 becomes 120 * 1.25 = 150 s. The spacing of 30 s counts from lastAttempt, not from
// now, which is why rows with a small draw want 30'000 exactly.
const ScheduleCase kSchedule[] = {
    // Back-off: uniform in [0, window], the window doubling from a minute to an hour.
    {"first failure draws from one minute", ENDED, AttemptEnd::ANSWERED, 0, 1, kNone, kNone, 2000, 0.5, 32'000},
    {"third failure draws from four minutes", ENDED, AttemptEnd::ANSWERED, 0, 3, kNone, kNone, 2000, 0.5,
     2000 + 2 * kMin},
    {"window stops growing at one hour", ENDED, AttemptEnd::ANSWERED, 0, 7, kNone, kNone, 2000, 0.75, 2000 + 45 * kMin},
    {"a huge failure count stays at the cap", ENDED, AttemptEnd::ANSWERED, 0, 100000, kNone, kNone, 2000, 0.5,
     2000 + 30 * kMin},
    {"the top of the window is the window", ENDED, AttemptEnd::ANSWERED, 0, 2, kNone, kNone, 2000, 0.999999,
     2000 + 119'999},
    {"a draw of zero still keeps the spacing", ENDED, AttemptEnd::ANSWERED, 0, 1, kNone, kNone, 2000, 0, 30'000},
    {"no answer backs off the same way", ENDED, AttemptEnd::NO_ANSWER, 0, 2, kNone, kNone, 1000, 0.5, 61'000},
    {"try later without a usable hint backs off", ENDED, AttemptEnd::TRY_LATER, 0, 2, kNone, kNone, 1000, 0.25, 31'000},
    // The server's Retry-After plus up to half of it again.
    {"retry after with a draw of zero is the hint", ENDED, AttemptEnd::TRY_LATER, 0, 1, 120'000, kNone, 1000, 0,
     121'000},
    {"retry after plus a random half at most", ENDED, AttemptEnd::TRY_LATER, 0, 1, 120'000, kNone, 1000, 0.5, 151'000},
    {"retry after does not depend on the failure count", ENDED, AttemptEnd::TRY_LATER, 0, 9, 120'000, kNone, 1000,
     0.999999, 1000 + 179'999},
    {"retry after is capped at six hours", ENDED, AttemptEnd::TRY_LATER, 0, 1, 5 * kHour, kNone, 1000, 0.9,
     1000 + 6 * kHour},
    {"a short retry after still keeps the spacing", ENDED, AttemptEnd::TRY_LATER, 0, 1, 3000, kNone, 1000, 0.5, 30'000},
    {"a hint without try later is no hint", ENDED, AttemptEnd::ANSWERED, 0, 1, 120'000, kNone, 1000, 0.5, 31'000},
    {"final plans nothing", ENDED, AttemptEnd::FINAL, 0, 1, kNone, kNone, 1000, 0.5, kNone},
    // Connectivity events.
    {"first event after start-up attempts at once", EVENT, AttemptEnd::NONE, kNone, 0, kNone, kNone, 5000, 0, 5000},
    {"events after no answer wait out the spacing", EVENT, AttemptEnd::NO_ANSWER, 0, 1, kNone, 50'000, 10'000, 0,
     30'000},
    {"an event past the spacing after no answer attempts at once", EVENT, AttemptEnd::NO_ANSWER, 0, 1, kNone, 50'000,
     45'000, 0, 45'000},
    {"an event never puts off an earlier plan", EVENT, AttemptEnd::NO_ANSWER, 0, 1, kNone, 20'000, 10'000, 0, 20'000},
    {"an event keeps the back-off after an answer", EVENT, AttemptEnd::ANSWERED, 0, 1, kNone, 50'000, 40'000, 0,
     50'000},
    {"an event keeps the time the server asked for", EVENT, AttemptEnd::TRY_LATER, 0, 1, 120'000, 150'000, 40'000, 0,
     150'000},
    {"an event once final plans nothing", EVENT, AttemptEnd::FINAL, 0, 1, kNone, kNone, 40'000, 0, kNone},
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, GivesTheNextAttemptTime) {
    const ScheduleCase& c = GetParam();
    RetryInput in;
    in.trigger = c.trigger;
    in.lastEnd = c.lastEnd;
    in.lastAttempt = at(c.lastAttempt);
    in.failures = c.failures;
    if (c.hint != kNone) in.serverHint = std::chrono::milliseconds(c.hint);
    in.planned = at(c.planned);
    // Dereferenced unchecked, so a row must always give a real now, never kNone.
    in.now = *at(c.now);
    in.draw = c.draw;
    EXPECT_EQ(nextAttemptTime(RetryPolicy{}, in), at(c.want));
}

INSTANTIATE_TEST_SUITE_P(, Schedule, ::testing::ValuesIn(kSchedule),
                         [](const auto& info) { return caseName(info.param.name); });

// Ten events within a second, right after an attempt that reached no server:
// they all name the one attempt at the end of the spacing window.
TEST(ScheduleEvents, TenEventsInOneSecondFoldIntoOneAttempt) {
    RetryInput in;
    in.trigger = EVENT;
    in.lastEnd = AttemptEnd::NO_ANSWER;
    in.lastAttempt = kOrigin;
    in.failures = 1;
    // Later than the end of the spacing window, so the first event has to bring the plan forward
    // from 45 s to 30 s.
    in.planned = at(45'000);
    for (int i = 0; i < 10; ++i) {
        in.now = kOrigin + std::chrono::milliseconds(100 * i);
        // The result becomes the next event's plan. With now running from 0 to 900 ms, a rule that
        // counted from now instead of the last attempt would drift by 100 ms a turn.
        in.planned = nextAttemptTime(RetryPolicy{}, in);
        EXPECT_EQ(in.planned, at(30'000)) << i;
    }
}

struct HintCase {
    const char* name;
    const char* value;
    long long wantSeconds;  // -1: ignored
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::time_t kNow = 784111777;

// Limits on both forms: a week, 604800 s, is the longest wait taken, one second more is ignored.
// Dates are measured against kNow, so 08:51:37 less 08:49:37 gives 120, and a past date gives 0,
// not a negative wait.
const HintCase kHints[] = {
    {"seconds", "120", 120},
    {"zero", "0", 0},
    {"leading zeros", "007", 7},
    {"a week", "604800", 604800},
    {"more than a week", "604801", -1},
    {"huge", "99999999999999999999999999", -1},
    {"negative", "-5", -1},
    {"plus sign", "+5", -1},
    {"leading blank", " 5", -1},
    {"fraction", "5.5", -1},
    {"garbage", "soon", -1},
    {"empty", "", -1},
    {"http date two minutes ahead", "Sun, 06 Nov 1994 08:51:37 GMT", 120},
    {"http date now", "Sun, 06 Nov 1994 08:49:37 GMT", 0},
    {"http date in the past means now", "Sat, 05 Nov 1994 08:49:37 GMT", 0},
    {"http date a year ahead", "Mon, 06 Nov 1995 08:49:37 GMT", -1},
    {"http date in another zone", "Sun, 06 Nov 1994 08:51:37 UTC", -1},
    {"obsolete date form", "Sunday, 06-Nov-94 08:51:37 GMT", -1},
    {"no such day", "Sun, 31 Feb 1994 08:51:37 GMT", -1},
    {"no such hour", "Sun, 06 Nov 1994 25:51:37 GMT", -1},
    {"no such month", "Sun, 06 Nox 1994 08:51:37 GMT", -1},
    {"no such weekday", "Sux, 06 Nov 1994 08:51:37 GMT", -1},
    {"trailing byte", "Sun, 06 Nov 1994 08:51:37 GMT\r", -1},
};

class RetryAfter : public ::testing::TestWithParam<HintCase> {};

TEST_P(RetryAfter, IsSecondsOrAnHttpDateAndNothingElse) {
    const HintCase& c = GetParam();
    const std::optional<RetryDelay> got = parseRetryAfter(c.value, kNow);
    // The streamed count() is evaluated only when the check fails, which is when got holds a
    // value.
    if (c.wantSeconds < 0)
        EXPECT_FALSE(got) << got->count();
    else
        EXPECT_EQ(got, std::optional<RetryDelay>(std::chrono::seconds(c.wantSeconds)));
}

INSTANTIATE_TEST_SUITE_P(, RetryAfter, ::testing::ValuesIn(kHints),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(RetryRandomSource, DrawsFromTheUnitIntervalAndDiffersPerGenerator) {
    RetryRandom a, b;
    EXPECT_NE(a.draw(), b.draw());
    double sum = 0;
    constexpr int kDraws = 100000;
    for (int i = 0; i < kDraws; ++i) {
        const double d = a.draw();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        sum += d;
    }
    // The mean of 100000 uniform draws has a standard deviation of about 0.0009, so a tolerance of
    // 0.01 does not fail by chance.
    EXPECT_NEAR(sum / kDraws, 0.5, 0.01);
}

}  // namespace
