// End-to-end figures of the daemon over the real bus, run inside the sandbox:
// each method against a bare bus round trip, the growth with the number of
// stored profiles, start-up time to READY=1 and idle memory. Prints one
// tab-separated row per figure: name, value, unit, reference name, reference
// value, ratio (value / reference), which direction is better, goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchDocs.h"
#include "Figures.h"
#include "DaemonHarness.h"
#include "NimbalProfileService.h"
#include "ProfileClient.h"

using nimbalos::bench::Clock;
using nimbalos::bench::median;
using nimbalos::bench::microsSince;
using nimbalos::bench::row;
using nimbalos::ctl::BusArg;
using nimbalos::ctl::ProfileClient;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A failed call would be timed as a quick error reply; the run is worthless then.
void check(const nimbalos::ctl::CallResult& result, const char* what) {
    if (result.ok) return;
    std::fprintf(stderr, "bus_bench: %s failed: %s %s\n", what, result.errorName.c_str(), result.errorText.c_str());
    std::exit(1);
}

struct Medians {
    double call = 0;
    double ping = 0;
};

// Times `n` calls, each right after a bare round trip to the bus daemon, so
// both see the same load of the machine; median of each.
Medians againstPing(int n, const std::function<void()>& ping, const std::function<void()>& call) {
    std::vector<double> calls, pings;
    for (int i = 0; i < n; ++i) {
        auto start = Clock::now();
        ping();
        pings.push_back(microsSince(start));
        start = Clock::now();
        call();
        calls.push_back(microsSince(start));
    }
    return {median(calls), median(pings)};
}

struct Memory {
    double rss = 0;
    double anon = 0;
    double pss = 0;
};

// `key`'s value in kiB of a /proc file of lines "Key: value kB", in MiB.
double procMiB(const std::string& path, const std::string& wanted) {
    std::ifstream in(path);
    std::string key;
    long kib = 0;
    while (in >> key) {
        if (key == wanted && in >> kib) return kib / 1024.0;
        in.ignore(4096, '\n');
    }
    return 0;
}

// VmRSS, its anonymous part (heap, stacks, written data) and the proportional
// set size (each shared page counted by the share of the processes using it).
Memory memoryOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {procMiB(proc + "/status", "VmRSS:"), procMiB(proc + "/status", "RssAnon:"),
            procMiB(proc + "/smaps_rollup", "Pss:")};
}

double medianStartupMs(nimbalos::test::DaemonHarness& daemon, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        daemon.stop();
        const auto start = Clock::now();
        if (!daemon.start()) {
            std::fprintf(stderr, "bus_bench: the daemon did not get ready again\n");
            std::exit(1);
        }
        times.push_back(microsSince(start) / 1000.0);
    }
    return median(times);
}

}  // namespace

int main() {
    if (!std::getenv("NIMBAL_SANDBOX")) {
        std::fprintf(stderr, "bus_bench runs inside tools/sandbox/nimbal-sandbox\n");
        return 77;
    }
    nimbalos::test::DaemonHarness daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "bus_bench: the daemon did not get ready\n");
        return 1;
    }
    ProfileClient client;
    nimbalos::ctl::CallResult err;
    if (!client.connect(err)) return 1;
    // The bus policy lets nobody send Peer.Ping to the bus daemon itself;
    // GetId is the cheapest call it allows.
    const auto ping = [&] {
        check(client.callOn("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"), "GetId");
    };
    const auto call = [&](const char* method, const std::vector<BusArg>& args = {}) {
        return [&client, method, args] { check(client.call(method, args), method); };
    };

    row("start-up to READY=1, 0 profiles", medianStartupMs(daemon, 5), "ms", "goal", 200);

    const std::vector<uint8_t> doc = bytes(nimbalos::bench::makeStubProfile("bench-0"));
    Medians m = againstPing(200, ping, call("InstallProfile", {doc}));
    row("bus round trip (GetId to the bus daemon)", m.ping, "us", "-", 0);
    // libdbus answers Peer.Ping inside the daemon: the two hops every method
    // takes through the bus, with no work of the daemon's own.
    const Medians daemonPing = againstPing(1000, ping, [&] {
        check(client.callOn(nimbalos::profile::kServiceName, "/", "org.freedesktop.DBus.Peer", "Ping"), "daemon Ping");
    });
    row("daemon round trip (Peer.Ping to the daemon)", daemonPing.call, "us", "round trip", daemonPing.ping);
    row("InstallProfile (logged-only payloads)", m.call, "us", "round trip", m.ping);

    // A uuid longer than any name is answered without a look; the reference
    // carries the same bytes to the daemon, answered by libdbus alone.
    const std::string huge(30u << 20, 'u');
    const double rssBefore = memoryOf(daemon.pid()).rss;
    const Medians hugeUuid = againstPing(
        10,
        [&] {
            check(client.callOn(nimbalos::profile::kServiceName, "/", "org.freedesktop.DBus.Peer", "Ping", {huge}),
                  "daemon Ping with 30 MiB");
        },
        [&] {
            if (client.call("GetProfileInfo", {huge}).errorName == nimbalos::profile::kErrNotFound) return;
            std::fprintf(stderr, "bus_bench: a 30 MiB uuid was not answered as unknown\n");
            std::exit(1);
        });
    row("GetProfileInfo, 30 MiB uuid", hugeUuid.call, "us", "Peer.Ping carrying 30 MiB", hugeUuid.ping, "<=1.5");
    check(client.call("ListProfiles"), "ListProfiles");
    row("RSS after 10 calls with a 30 MiB uuid", memoryOf(daemon.pid()).rss, "MiB", "RSS before", rssBefore);

    int stored = 1;
    for (const int target : {1, 100, 1000}) {
        for (; stored < target; ++stored)
            check(client.call("InstallProfile",
                              {bytes(nimbalos::bench::makeStubProfile("bench-" + std::to_string(stored)))}),
                  "InstallProfile");
        const int n = target >= 1000 ? 50 : target >= 100 ? 200 : 1000;
        const std::string at = " @" + std::to_string(target);
        const char* goal = target == 1 ? "<=3" : target == 1000 ? "<=10" : "-";
        const auto query = [&](const char* method, const std::vector<BusArg>& args = {}, const char* label = "") {
            const Medians q = againstPing(n, ping, call(method, args));
            row(method + (label + at), q.call, "us", "round trip", q.ping, goal);
        };
        query("GetProfileInfo", {std::string("bench-0")});
        query("GetProfileStatus", {std::string("bench-0")});
        query("IsDeviceManaged");
        query("ListProfiles");
        query("GetPayloadsOfType", {std::string("font")});
        // The same walk over every stored profile with an empty reply: what
        // is left of the figure above is the reply's size on the bus.
        query("GetPayloadsOfType", {std::string("none")}, ", no match");
        // Remove and put back the same profile, timing only the removal.
        std::vector<double> removals, pings;
        for (int i = 0; i < std::min(n, 100); ++i) {
            auto start = Clock::now();
            ping();
            pings.push_back(microsSince(start));
            start = Clock::now();
            check(client.call("RemoveProfile", {std::string("bench-0")}), "RemoveProfile");
            removals.push_back(microsSince(start));
            check(client.call("InstallProfile", {doc}), "InstallProfile");
        }
        row("RemoveProfile" + at, median(removals), "us", "round trip", median(pings));
    }

    // Every stored profile has been read by now, so all of them are in memory.
    const Memory queried = memoryOf(daemon.pid());
    row("start-up to READY=1, 1000 profiles", medianStartupMs(daemon, 5), "ms", "goal", 200, "<1");
    const Memory mem = memoryOf(daemon.pid());
    row("idle RSS after start, 1000 profiles", mem.rss, "MiB", "goal", 4, "<=1");
    row("  of it anonymous memory (heap, stacks, written data)", mem.anon, "MiB", "idle RSS", mem.rss);
    row("  PSS beside it", mem.pss, "MiB", "idle RSS", mem.rss);
    // Enrollment over: libcurl and what it pulls in are never loaded.
    {
        std::ofstream state("/var/lib/nimbalprofiled/zte_state.json");
        state << "{\"state\":\"enrolled\",\"timestamp\":1,\"profileUuid\":\"bench-0\"}\n";
    }
    daemon.stop();
    if (!daemon.start()) {
        std::fprintf(stderr, "bus_bench: the daemon did not get ready with enrollment final\n");
        return 1;
    }
    const Memory final = memoryOf(daemon.pid());
    row("idle RSS, 1,000 profiles, enrollment final", final.rss, "MiB", "goal", 8, "<=1");
    row("  of it anonymous memory", final.anon, "MiB", "goal", 2, "<=1");
    row("  PSS beside it", final.pss, "MiB", "idle RSS", final.rss);
    daemon.stop();
    nimbalos::test::DaemonHarness floor({NIMBAL_RSS_FLOOR_BIN});
    if (!floor.start()) {
        std::fprintf(stderr, "bus_bench: the memory floor program did not get ready\n");
        return 1;
    }
    const Memory floorMem = memoryOf(floor.pid());
    floor.stop();
    row("idle RSS against the same libraries and start-up alone", mem.rss, "MiB", "floor program", floorMem.rss);
    row("RSS after the queries, 1000 profiles read", queried.rss, "MiB", "idle RSS", mem.rss);
    return 0;
}
