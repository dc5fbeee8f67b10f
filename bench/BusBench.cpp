// End-to-end figures of the daemon over the real bus, run inside the sandbox:
// each method against a bare bus round trip, the growth with the number of
// stored profiles, start-up time to READY=1 and idle memory. Prints one
// tab-separated row per figure: name, value, unit, reference name, reference
// value, ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchDocs.h"
#include "DaemonHarness.h"
#include "ProfileClient.h"

using nimbalos::ctl::BusArg;
using nimbalos::ctl::ProfileClient;
using Clock = std::chrono::steady_clock;

namespace {

double microsPerCall(int n, const std::function<void()>& call) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) call();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

void row(const std::string& name, double value, const char* unit, const std::string& ref, double refValue) {
    std::printf("%s\t%.1f\t%s\t%s\t%.1f\t%.2f\n", name.c_str(), value, unit, ref.c_str(), refValue,
                refValue > 0 ? value / refValue : 0.0);
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A profile whose payloads are all accepted and only logged.
std::string stubProfile(const std::string& uuid) {
    return "id: com.example.bench\nuuid: " + uuid +
           "\nmeta:\n  name: Bench\npayloads:\n  - {type: restrictions, uuid: r-" + uuid +
           ", allow-camera: false}\n  - {type: font, uuid: f-" + uuid + ", font-name: Nimbal Sans}\n";
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

double medianStartupMs(nimbalos::test::DaemonHarness& daemon, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        daemon.stop();
        const auto start = Clock::now();
        if (!daemon.start()) return -1;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    if (!std::getenv("NIMBAL_SANDBOX")) {
        std::fprintf(stderr, "bus_bench runs inside tools/sandbox/nimbal-sandbox\n");
        return 77;
    }
    nimbalos::test::DaemonHarness daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "the daemon did not get ready\n");
        return 1;
    }
    ProfileClient client;
    nimbalos::ctl::CallResult err;
    if (!client.connect(err)) return 1;
    auto ping = [&] { client.callOn("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"); };
    const double pingUs = microsPerCall(2000, ping);
    row("bus round trip (Peer.Ping)", pingUs, "us", "-", 0);

    const std::string startup0 = std::to_string(medianStartupMs(daemon, 5));
    row("start-up to READY=1, 0 profiles", std::stod(startup0), "ms", "goal", 200);

    const std::vector<uint8_t> doc = bytes(stubProfile("bench-0"));
    row("InstallProfile (logged-only payloads)",
        microsPerCall(200, [&] { client.call("InstallProfile", {doc}); }), "us", "round trip", pingUs);

    int stored = 1;
    for (const int target : {1, 100, 1000}) {
        for (; stored < target; ++stored) client.call("InstallProfile", {bytes(stubProfile("bench-" + std::to_string(stored)))});
        const int n = target >= 1000 ? 50 : target >= 100 ? 200 : 1000;
        const std::string at = " @" + std::to_string(target);
        const double pingNow = microsPerCall(1000, ping);
        row("GetProfileInfo" + at, microsPerCall(n, [&] { client.call("GetProfileInfo", {std::string("bench-0")}); }),
            "us", "round trip", pingNow);
        row("IsDeviceManaged" + at, microsPerCall(n, [&] { client.call("IsDeviceManaged"); }), "us", "round trip", pingNow);
        row("ListProfiles" + at, microsPerCall(n, [&] { client.call("ListProfiles"); }), "us", "round trip", pingNow);
        row("GetPayloadsOfType" + at, microsPerCall(n, [&] { client.call("GetPayloadsOfType", {std::string("font")}); }),
            "us", "round trip", pingNow);
        // Remove and put back the same profile, timing only the removal.
        double removeUs = 0;
        const int removals = std::min(n, 100);
        for (int i = 0; i < removals; ++i) {
            const auto start = Clock::now();
            client.call("RemoveProfile", {std::string("bench-0")});
            removeUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            client.call("InstallProfile", {doc});
        }
        row("RemoveProfile" + at, removeUs / removals, "us", "round trip", pingNow);
    }

    row("start-up to READY=1, 1000 profiles", medianStartupMs(daemon, 5), "ms", "goal", 200);
    row("idle RSS after start, 1000 profiles", static_cast<double>(rssKiB(daemon.pid())) / 1024.0, "MiB", "goal", 4);
    daemon.stop();
    return 0;
}
