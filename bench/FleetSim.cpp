// A fleet of devices enrolling against one server, simulated: every device
// runs the daemon's retry schedule (nextAttemptTime, the function the
// connectivity watcher drives) or, for comparison, the schedule the daemon
// had before it: attempt on every connectivity event, and while connected a
// fixed back-off from one minute doubling to one hour, restarted on every
// loss of connectivity. Prints per scenario the load at the server, how long
// the fleet took to enrol and a plot of requests per 10 s.
//   nimbal_fleet_sim [devices]     (100000 when not given)
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "zte/RetrySchedule.h"

namespace {

using nimbalos::zte::AttemptEnd;
using nimbalos::zte::RetryInput;
using nimbalos::zte::RetryPolicy;
using nimbalos::zte::RetryTime;
using nimbalos::zte::RetryTrigger;

using Ms = int64_t;
constexpr Ms kSecond = 1000;
constexpr Ms kMinute = 60 * kSecond;
constexpr Ms kHour = 60 * kMinute;
constexpr Ms kNever = INT64_MAX;

// What the server answers at a given time.
struct Scenario {
    const char* name;
    Ms recovery;    // from here on the server enrols every device that asks
    bool tryLater;  // before recovery: 503 (else "pending")
    Ms retryAfter;  // the 503's Retry-After; 0 for none
    int flapEvery;  // every n-th device's connectivity flaps; 0 for none
    Ms p99Goal;     // goal for the time from recovery to 99 % enrolled
};

const Scenario kScenarios[] = {
    {"(a) 503 for 30 min, no Retry-After", 30 * kMinute, true, 0, 0, kHour},
    {"(a) 503 for 30 min, Retry-After: 120", 30 * kMinute, true, 120 * kSecond, 0, 5 * kMinute},
    {"(b) pending for 2 h", 2 * kHour, false, 0, 0, kHour},
    {"(c) as (a) without Retry-After, 10 % flapping every 20 s", 30 * kMinute, true, 0, 10, kHour},
};

constexpr Ms kPowerOnWindow = kMinute;
constexpr Ms kFlapUp = 10 * kSecond;  // up 10 s, down 10 s: a new connection every 20 s
constexpr Ms kFlapDown = 10 * kSecond;
constexpr Ms kAfterRecovery = 3 * kHour;  // how long the run lasts past recovery
constexpr Ms kWindow = 30 * kSecond;      // the per-device attempt window of the goals
constexpr size_t kRing = 8;

enum class Policy { BEFORE, AFTER };

struct Device {
    bool connected = false;
    bool enrolled = false;
    Ms enrolledAt = kNever;
    Ms planned = kNever;  // the next attempt (after: the schedule; before: the timer)
    // after: the schedule's memory
    AttemptEnd lastEnd = AttemptEnd::NONE;
    Ms lastAttempt = kNever;
    unsigned failures = 0;
    Ms hint = 0;
    // before: the fixed back-off
    Ms legacyDelay = kMinute;
    // the device's last attempt times, for the per-window count
    std::array<Ms, kRing> recent{};
    uint8_t recentCount = 0;
    uint8_t recentNext = 0;
};

enum class Kind : uint8_t { CONNECT, DISCONNECT, DUE };

struct Event {
    Ms at;
    uint32_t device;
    Kind kind;
    bool operator>(const Event& o) const { return at > o.at; }
};

RetryTime toTime(Ms ms) { return RetryTime{} + std::chrono::milliseconds(ms); }
Ms toMs(RetryTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - RetryTime{}).count(); }

class Fleet {
public:
    Fleet(const Scenario& scenario, Policy policy, uint32_t devices)
        : mScenario(scenario), mPolicy(policy), mDevices(devices), mEnd(scenario.recovery + kAfterRecovery),
          mRequests(static_cast<size_t>(mEnd / kSecond) + 1, 0), mRandom(20261221) {
        std::uniform_int_distribution<Ms> powerOn(0, kPowerOnWindow - 1);
        for (uint32_t i = 0; i < devices; ++i) mQueue.push({powerOn(mRandom), i, Kind::CONNECT});
    }

    void run() {
        // The power-on query of the daemon is one event; a later connection
        // brings NetworkManager's StateChanged and PropertiesChanged, two.
        std::vector<bool> seen(mDevices.size(), false);
        while (!mQueue.empty()) {
            const Event e = mQueue.top();
            mQueue.pop();
            if (e.at >= mEnd) break;
            Device& d = mDevices[e.device];
            if (d.enrolled) continue;
            switch (e.kind) {
                case Kind::CONNECT:
                    d.connected = true;
                    for (int n = seen[e.device] ? 2 : 1; n > 0 && !d.enrolled; --n) onEvent(e.device, e.at);
                    seen[e.device] = true;
                    if (flaps(e.device)) mQueue.push({e.at + kFlapUp, e.device, Kind::DISCONNECT});
                    break;
                case Kind::DISCONNECT:
                    d.connected = false;
                    if (mPolicy == Policy::BEFORE) {
                        d.planned = kNever;
                        d.legacyDelay = kMinute;
                    }
                    mQueue.push({e.at + kFlapDown, e.device, Kind::CONNECT});
                    break;
                case Kind::DUE:
                    if (e.at != d.planned || !d.connected) break;
                    d.planned = kNever;
                    if (mPolicy == Policy::BEFORE) d.legacyDelay = std::min(d.legacyDelay * 2, kHour);
                    attempt(e.device, e.at);
                    break;
            }
        }
    }

    void report() const {
        const Ms rec = mScenario.recovery;
        std::vector<Ms> times;
        for (const Device& d : mDevices) times.push_back(d.enrolled ? d.enrolledAt - rec : kNever);
        std::sort(times.begin(), times.end());
        const Ms p99 = times[times.size() * 99 / 100 - 1];
        const size_t from = static_cast<size_t>(rec / kSecond);
        const uint64_t hour = sum(from, from + 3600);
        const uint32_t peak = *std::max_element(mRequests.begin() + static_cast<long>(from), mRequests.end());
        const double peak10 = static_cast<double>(peakTens(from)) / 10;
        const double mean = hour / 3600.0;
        const size_t busy = p99 == kNever ? 3600 : std::max<size_t>(1, static_cast<size_t>(p99 / kSecond) + 1);
        const double busyMean = static_cast<double>(sum(from, from + busy)) / static_cast<double>(busy);
        const double outage = static_cast<double>(sum(0, from)) / static_cast<double>(from);
        std::printf("| %s | %s | %.0f | %u | %.0f | %.1f | %.1f | %.1f | %.1f | %s | %u |\n", mScenario.name,
                    mPolicy == Policy::BEFORE ? "before" : "after", outage, peak, peak10, mean, peak / mean,
                    peak10 / mean, peak / busyMean, minutes(p99, mScenario.p99Goal).c_str(), mWorstWindow);
    }

    void plot() const {
        // One row per 10 minutes, one character per 10 s: the requests of those
        // 10 s, scaled to the busiest 10 s after recovery (busier ones before it
        // show as '@' too), up to the last request.
        std::vector<uint32_t> tens;
        for (size_t s = 0; s < mRequests.size(); s += 10) tens.push_back(static_cast<uint32_t>(sum(s, s + 10)));
        while (!tens.empty() && tens.back() == 0) tens.pop_back();
        const size_t recoveryColumn = static_cast<size_t>(mScenario.recovery / (10 * kSecond));
        const uint32_t top = std::max<uint32_t>(1, peakTens(recoveryColumn * 10));
        static const char kShades[] = " .:-=+*#%@";
        std::printf(
            "%s, %s: requests per 10 s, '@' = %u or more; each row 10 min, each character 10 s, "
            "'|' marks the recovery\n",
            mScenario.name, mPolicy == Policy::BEFORE ? "before" : "after", top);
        for (size_t row = 0; row * 60 < tens.size(); ++row) {
            std::string line;
            for (size_t c = row * 60; c < std::min(tens.size(), row * 60 + 60); ++c) {
                if (c == recoveryColumn) line += '|';
                const uint64_t v = tens[c];
                line += v == 0 ? ' ' : kShades[std::clamp<uint64_t>(v * 9 / top, 1, 9)];
            }
            std::printf("  %3zu min %s\n", row * 10, line.c_str());
        }
        std::printf("\n");
    }

private:
    bool flaps(uint32_t device) const { return mScenario.flapEvery > 0 && device % mScenario.flapEvery == 0; }

    // The most requests of any 10 s from second `from` on.
    uint64_t peakTens(size_t from) const {
        uint64_t top = 0;
        for (size_t s = from; s < mRequests.size(); s += 10) top = std::max(top, sum(s, s + 10));
        return top;
    }

    uint64_t sum(size_t from, size_t to) const {
        uint64_t n = 0;
        for (size_t s = from; s < std::min(to, mRequests.size()); ++s) n += mRequests[s];
        return n;
    }

    static std::string minutes(Ms t, Ms goal) {
        if (t == kNever) return "not reached";
        char text[64];
        std::snprintf(text, sizeof text, "%.1f min (goal %lld)", static_cast<double>(t) / kMinute,
                      static_cast<long long>(goal / kMinute));
        return text;
    }

    RetryInput input(const Device& d, RetryTrigger trigger, Ms now) {
        RetryInput in;
        in.trigger = trigger;
        in.lastEnd = d.lastEnd;
        if (d.lastAttempt != kNever) in.lastAttempt = toTime(d.lastAttempt);
        in.failures = d.failures;
        if (d.hint > 0) in.serverHint = std::chrono::milliseconds(d.hint);
        if (d.planned != kNever) in.planned = toTime(d.planned);
        in.now = toTime(now);
        in.draw = trigger == RetryTrigger::ATTEMPT_ENDED ? mDraw(mRandom) : 0;
        return in;
    }

    void plan(uint32_t device, std::optional<RetryTime> at) {
        Device& d = mDevices[device];
        d.planned = at ? toMs(*at) : kNever;
        if (d.planned != kNever) mQueue.push({d.planned, device, Kind::DUE});
    }

    void onEvent(uint32_t device, Ms now) {
        Device& d = mDevices[device];
        if (mPolicy == Policy::BEFORE) {
            attempt(device, now);
            return;
        }
        plan(device, nextAttemptTime(mSchedule, input(d, RetryTrigger::CONNECTIVITY, now)));
        if (d.planned <= now) {
            d.planned = kNever;
            attempt(device, now);
        }
    }

    void count(Device& d, Ms now) {
        d.recent[d.recentNext] = now;
        d.recentNext = static_cast<uint8_t>((d.recentNext + 1) % kRing);
        d.recentCount = static_cast<uint8_t>(std::min<size_t>(kRing, d.recentCount + 1u));
        unsigned inWindow = 0;
        for (size_t i = 0; i < d.recentCount; ++i) inWindow += now - d.recent[i] < kWindow;
        mWorstWindow = std::max(mWorstWindow, inWindow);
    }

    void attempt(uint32_t device, Ms now) {
        Device& d = mDevices[device];
        count(d, now);
        ++mRequests[static_cast<size_t>(now / kSecond)];
        if (now >= mScenario.recovery) {
            ++mRequests[static_cast<size_t>(now / kSecond)];  // the profile's download
            d.enrolled = true;
            d.enrolledAt = now;
            return;
        }
        if (mPolicy == Policy::BEFORE) {
            // The timer runs while connected; an event's attempt sets it too.
            if (d.connected) {
                d.planned = now + d.legacyDelay;
                mQueue.push({d.planned, device, Kind::DUE});
            }
            return;
        }
        d.lastAttempt = now;
        d.lastEnd = mScenario.tryLater ? AttemptEnd::TRY_LATER : AttemptEnd::ANSWERED;
        d.hint = mScenario.retryAfter;
        ++d.failures;
        plan(device, nextAttemptTime(mSchedule, input(d, RetryTrigger::ATTEMPT_ENDED, now)));
    }

    const Scenario& mScenario;
    const Policy mPolicy;
    const RetryPolicy mSchedule;
    std::vector<Device> mDevices;
    const Ms mEnd;
    std::vector<uint32_t> mRequests;  // per second
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> mQueue;
    std::mt19937_64 mRandom;
    std::uniform_real_distribution<double> mDraw{0.0, 1.0};
    unsigned mWorstWindow = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const uint32_t devices = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
    if (devices < 100) {
        std::fprintf(stderr, "usage: nimbal_fleet_sim [devices, at least 100]\n");
        return 2;
    }
    std::printf("%u devices powering on within one minute; requests = lookups and profile downloads.\n\n", devices);
    std::printf(
        "| scenario | schedule | mean rps before recovery | peak rps after recovery (1 s) | peak rps after "
        "recovery (10 s) | mean rps, first hour after | peak / mean (1 s) | peak / mean (10 s, goal <= 3) | "
        "peak / mean until 99 %% (1 s) | recovery to 99 %% enrolled | most attempts of a device in 30 s "
        "(goal <= 2) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<Fleet> runs;
    for (const Scenario& s : kScenarios)
        for (const Policy p : {Policy::BEFORE, Policy::AFTER}) {
            runs.emplace_back(s, p, devices);
            runs.back().run();
            runs.back().report();
        }
    std::printf("\n");
    for (const Fleet& f : runs) f.plot();
    return 0;
}
