// Figures of verification: the time a pass takes per file-backed payload
// (in process, against reading and digesting the same file), and over the
// real bus in the sandbox: a query answered during a pass against the same
// query idle, the wake-ups of an idle daemon, and the memory the status
// records of 1,000 profiles take. Prints the bus benchmark's tab-separated rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BusClient.h"
#include "DaemonHarness.h"
#include "Figures.h"
#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "ProfileClient.h"
#include "ProfileStore.h"
#include "RootPath.h"
#include "StatusBook.h"
#include "base/Files.h"
#include "base/StepReport.h"
#include "TargetOwnership.h"
#include "Verification.h"

using nimbalos::ctl::BusArg;
using nimbalos::ctl::ProfileClient;
using namespace nimbalos;
using namespace nimbalos::profile;
using nimbalos::bench::Clock;
using nimbalos::bench::median;
using nimbalos::bench::microsSince;
using nimbalos::bench::row;

namespace {

constexpr int kProfiles = 1000;
constexpr int kPayloadsEach = 3;

void fail(const std::string& what) {
    std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string uuidOf(int kind, int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012d", 0xbe0c0000u + kind, n);
    return text;
}

// A profile of three Ethernet payloads: each a keyfile of its own.
std::string ethernetProfile(int n) {
    std::string yaml = "id: bench.verify." + std::to_string(n) + "\nuuid: " + uuidOf(0, n) +
                       "\nscope: system\nmeta:\n  name: Bench\n  organization: Example Ltd\npayloads:\n";
    for (int p = 1; p <= kPayloadsEach; ++p)
        yaml += "  - type: ethernet\n    uuid: " + uuidOf(p, n) + "\n    interface: eth" + std::to_string(p) + "\n";
    return yaml;
}

std::string keyfileText(const std::string& uuid) {
    return "[connection]\nid=Bench " + uuid + "\ntype=ethernet\n\n[ethernet]\n\n[ipv4]\nmethod=auto\n";
}

// The store, ownership and records of 1,000 such profiles under a scratch
// root, every keyfile written as the handler would and recorded.
double perPayloadPass(double& floorMicros) {
    char templ[] = "/tmp/nimbalverify.XXXXXX";
    if (!mkdtemp(templ)) fail("no scratch folder");
    const std::string root = templ;
    nimbalos::setRoot(root);
    if (!makeDirs("/var/lib", 0755) || !makeDirs(kNMConnDir, 0755)) fail("cannot make the scratch root");
    ProfileStore store;
    store.load();
    TargetOwnership ownership(store);
    ownership.load();
    StatusBook status(store);
    ProfileParser parser;
    std::vector<std::string> paths;
    for (int n = 0; n < kProfiles; ++n) {
        const std::string text = ethernetProfile(n);
        ParsedProfile profile;
        if (!parser.parse({text.begin(), text.end()}, profile) || !store.save(profile)) fail("cannot store a profile");
        ownership.install(nullptr, profile);
        for (const ParsedPayload& payload : profile.payloads) {
            StepReport report;
            const std::string path = kNMConnDir + "/nimbalos-ethernet-" + payload.uuid + ".nmconnection";
            {
                StepRecording recording(report);
                if (!writeFile(path, keyfileText(payload.uuid), 0600)) fail("cannot write a keyfile");
            }
            status.recordApply(profile.uuid, payload, PayloadState::APPLIED, report, 1);
            paths.push_back(path);
        }
    }
    // Nothing drifts here: nothing is applied again.
    Verification verification(store, ownership, status,
                              [](const std::string&, const ParsedPayload&) { return PayloadState::FAILED; });
    // The first pass reads every record; the figure is a later one.
    std::vector<double> passes;
    for (int round = 0; round < 6; ++round) {
        const auto start = Clock::now();
        verification.queueAll();
        while (!verification.slice(std::chrono::microseconds(250))) {
        }
        const Verification::Summary summary = verification.takeSummary();
        if (summary.checked != paths.size() || !summary.drifted.empty()) fail("the pass did not check every payload");
        if (round > 0) passes.push_back(microsSince(start) / paths.size());
    }
    std::vector<double> floors;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (const std::string& path : paths) {
            std::string content;
            if (!readFile(path, content) || sha256Hex(content).empty()) fail("cannot read a keyfile");
        }
        floors.push_back(microsSince(start) / paths.size());
    }
    floorMicros = median(floors);
    nimbalos::setRoot("");
    (void)!std::system(("rm -rf '" + root + "'").c_str());
    return median(passes);
}

void check(const nimbalos::ctl::CallResult& result, const char* what) {
    if (!result.ok) fail(std::string(what) + " failed: " + result.errorName + " " + result.errorText);
}

struct Memory {
    double rss = 0;
    double anon = 0;
};

// VmRSS and its anonymous part (heap, stacks, written data), in MiB.
Memory memoryOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Memory out;
    std::string key;
    long kib = 0;
    while (in >> key) {
        if ((key == "VmRSS:" || key == "RssAnon:") && in >> kib) (key == "VmRSS:" ? out.rss : out.anon) = kib / 1024.0;
        in.ignore(4096, '\n');
    }
    return out;
}

// Voluntary context switches of each thread: every wait that returned.
std::vector<std::pair<pid_t, long>> wakeUps(pid_t pid) {
    std::vector<std::pair<pid_t, long>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr) return out;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + entry->d_name + "/status");
        std::string key;
        long count = 0;
        while (in >> key) {
            if (key == "voluntary_ctxt_switches:" && in >> count) break;
            in.ignore(4096, '\n');
        }
        out.push_back({std::atoi(entry->d_name), count});
    }
    closedir(tasks);
    std::sort(out.begin(), out.end());
    return out;
}

void idleWakeUps(nimbalos::test::DaemonHarness& daemon) {
    // The start-up pass and the first turns are over by then.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto before = wakeUps(daemon.pid());
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const auto after = wakeUps(daemon.pid());
    for (const auto& [tid, count] : after) {
        long start = count;
        for (const auto& [t, c] : before)
            if (t == tid) start = c;
        const bool main = tid == daemon.pid();
        // One periodic pass in 81 to 99 minutes: none is due within the minute.
        row(main ? "idle wake-ups in 60 s, main thread (service loop)" : "idle wake-ups in 60 s, enrollment thread",
            static_cast<double>(count - start), "", main ? "goal" : "-", main ? 1 : 0, main ? "<=1" : "-");
    }
}

void install(ProfileClient& client, const std::string& yaml) {
    const std::vector<uint8_t> document(yaml.begin(), yaml.end());
    const nimbalos::ctl::CallResult result = client.call("InstallProfile", {document});
    if (!result.ok) fail("InstallProfile failed: " + result.errorName + " " + result.errorText + " for\n" + yaml);
}

// GetProfileInfo idle and while VerifyProfiles runs, medians of each.
void queryDuringPass(ProfileClient& client) {
    const std::string uuid = uuidOf(0, 0);
    const auto query = [&] {
        const auto start = Clock::now();
        check(client.call("GetProfileInfo", {uuid}), "GetProfileInfo");
        return microsSince(start);
    };
    std::vector<double> idle, during;
    for (int i = 0; i < 200; ++i) idle.push_back(query());
    double passMicros = 0;
    for (int round = 0; round < 10; ++round) {
        const auto start = Clock::now();
        // A connection of its own: the client's shared one would hold every
        // query back until this call's reply.
        auto pass = std::async(std::launch::async, [] {
            return nimbalos::test::BusClient().call("VerifyProfiles", {}, std::chrono::minutes(2)).ok;
        });
        // Only queries that went out after the pass had begun count.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        while (pass.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            const double t = query();
            if (pass.wait_for(std::chrono::seconds(0)) != std::future_status::ready) during.push_back(t);
        }
        if (!pass.get()) fail("VerifyProfiles failed");
        passMicros += microsSince(start);
    }
    row("VerifyProfiles, 1000 profiles x 3 Ethernet payloads (whole pass)", passMicros / 10 / 1000, "ms", "-", 0);
    row("GetProfileInfo during a verification pass (" + std::to_string(during.size()) + " queries)", median(during),
        "us", "GetProfileInfo idle", median(idle), "<=2");
}

void removeStatusRecords() {
    for (int n = 0; n < kProfiles; ++n)
        std::remove((std::string(kProfilesDir) + "/" + uuidOf(0, n) + "/status.json").c_str());
}

}  // namespace

int main() {
    nimbalos::setSyslogEnabled(false);
    double floorMicros = 0;
    const double perPayload = perPayloadPass(floorMicros);
    row("verification per file-backed payload, 1000 profiles x 3", perPayload, "us", "goal", 50, "<=1");
    row("  reading and digesting the same keyfile alone", floorMicros, "us", "verification per payload", perPayload);

    if (!std::getenv("NIMBAL_SANDBOX")) {
        std::fprintf(stderr, "verify_bench: the bus figures run inside tools/sandbox/nimbal-sandbox\n");
        return 0;
    }
    nimbalos::test::DaemonHarness daemon;
    if (!daemon.start()) fail("the daemon did not get ready");
    idleWakeUps(daemon);

    ProfileClient client;
    nimbalos::ctl::CallResult err;
    if (!client.connect(err)) fail("no bus");
    for (int n = 0; n < kProfiles; ++n) install(client, ethernetProfile(n));
    queryDuringPass(client);

    // The same store and the same work (start-up pass, VerifyProfiles, a
    // query), once with each payload's record and once without any.
    const auto settled = [&] {
        if (!daemon.restart()) fail("the daemon did not get ready again");
        ProfileClient fresh;
        if (!fresh.connect(err)) fail("no bus");
        check(fresh.call("VerifyProfiles"), "VerifyProfiles");
        check(fresh.call("ListProfiles"), "ListProfiles");
        return memoryOf(daemon.pid());
    };
    const Memory with = settled();
    removeStatusRecords();
    const Memory without = settled();
    row("RSS growth from the status records of 1000 profiles x 3 payloads", with.rss - without.rss, "MiB", "goal", 1,
        "<=1");
    row("  of it anonymous memory", with.anon - without.anon, "MiB", "RSS growth", with.rss - without.rss);
    removeStatusRecords();
    daemon.stop();
    return 0;
}
