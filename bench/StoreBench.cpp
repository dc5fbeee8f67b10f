// Reading one stored profile back, as every query does once per installed
// profile, against the floor of that read: the stored files' bytes read with
// plain system calls and scanned by libyaml.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "BenchDocs.h"
#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "PayloadTypes.h"
#include "ProfileStore.h"
#include "RootPath.h"
#include "base/Files.h"

namespace {

using nimbalos::profile::ParsedProfile;

const char kUuid[] = "bench-0";

// A store under a temporary root holding the one profile the bus benchmark
// installs a thousand times.
struct StoreFixture {
    // Stays empty until the temporary directory exists; the destructor relies on that to decide
    // whether there is anything to delete.
    std::string root;
    nimbalos::profile::ProfileStore store;
    bool ok = false;

    // Any early return leaves ok false, which the benchmarks check before they touch the store.
    // The root has to be set before the directories are made and the store is loaded, so that both
    // work under the temporary directory.
    StoreFixture() {
        nimbalos::setSyslogEnabled(false);
        char templ[] = "/tmp/nimbalbench.XXXXXX";
        if (!mkdtemp(templ)) return;
        root = templ;
        nimbalos::setRoot(root);
        if (!nimbalos::makeDirs("/var/lib", 0755)) return;
        store.load();
        const std::string text = nimbalos::bench::makeStubProfile(kUuid);
        ParsedProfile profile;
        // True only when the document parsed and was saved; a failed parse skips the save.
        ok = nimbalos::profile::ProfileParser().parse({text.begin(), text.end()}, profile) && store.save(profile);
    }
    ~StoreFixture() {
        nimbalos::setRoot("");
        if (!root.empty()) (void)!std::system(("rm -rf '" + root + "'").c_str());
    }
    std::string file(const char* name) const {
        return root + nimbalos::profile::kProfilesDir + "/" + kUuid + "/" + name;
    }
};

// One store serves all benchmarks, built on first use and removed at exit. Profiles added by one
// benchmark therefore remain for those that run after it.
StoreFixture& fixture() {
    static StoreFixture f;
    return f;
}

bool readBytes(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    out.clear();
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // Zero means end of file. A read error leaves n at -1 and returns false, with the bytes read
    // so far still in the output.
    return n == 0;
}

void BM_StoreLoadProfile(benchmark::State& state) {
    StoreFixture& f = fixture();
    if (!f.ok) return state.SkipWithError("could not store the profile");
    for (auto _ : state) {
        ParsedProfile profile;
        // The stub document has two payloads, restrictions and font, so another count means the
        // profile did not come back whole.
        if (!f.store.load(kUuid, profile) || profile.payloads.size() != 2) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(profile);
    }
}

void BM_StoreFilesReadAndScan(benchmark::State& state) {
    StoreFixture& f = fixture();
    if (!f.ok) return state.SkipWithError("could not store the profile");
    // The paths are built before the loop so that only reading and scanning are timed.
    const std::string summary = f.file("profile.yml"), meta = f.file("meta.json"), payloads = f.file("payloads.yml");
    std::string text;
    for (auto _ : state) {
        // All three files are read, but only the two YAML ones are scanned. The shared buffer is
        // overwritten by each read, so every scan must follow its own file's read.
        const bool ok = readBytes(summary, text) && nimbalos::bench::scanEvents(text) && readBytes(meta, text) &&
                        readBytes(payloads, text) && nimbalos::bench::scanEvents(text);
        if (!ok) state.SkipWithError("cannot read the stored files");
    }
}

// A query's walk once every profile has been read: what IsDeviceManaged
// does with 1000 stored profiles, without the bus.
void BM_StoreWalkReadProfiles(benchmark::State& state) {
    StoreFixture& f = fixture();
    if (!f.ok) return state.SkipWithError("could not store the profile");
    // Tops the store up to the requested size. With only the fixture's profile stored, i runs from
    // 1 to 999 and adds walk-1 to walk-999; when the function is entered again the count is
    // already 1000 and nothing is added.
    for (int i = static_cast<int>(f.store.listUuids().size()); i < state.range(0); ++i) {
        const std::string text = nimbalos::bench::makeStubProfile("walk-" + std::to_string(i));
        ParsedProfile profile;
        if (!nimbalos::profile::ProfileParser().parse({text.begin(), text.end()}, profile) || !f.store.save(profile))
            return state.SkipWithError("could not store the profiles");
    }
    for (auto _ : state) {
        bool found = false;
        f.store.refresh();  // as the daemon does before each call
        // The walk visits every payload even after a match, so its length does not depend on where
        // one is found; only the role lookup is skipped from then on.
        for (const std::string& uuid : f.store.listUuids())
            if (const ParsedProfile* p = f.store.find(uuid))
                for (const auto& payload : p->payloads)
                    found =
                        found || nimbalos::profile::typeHasRole(payload.type, nimbalos::profile::DeviceRole::MANAGES);
        benchmark::DoNotOptimize(found);
    }
}

}  // namespace

// Registered first, so in a full run in the default order the two benchmarks below work on a store
// that already holds 1000 profiles.
BENCHMARK(BM_StoreWalkReadProfiles)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreLoadProfile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreFilesReadAndScan)->Unit(benchmark::kMicrosecond);
