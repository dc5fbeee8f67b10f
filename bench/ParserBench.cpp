// Parse throughput of ProfileParser against the floor of any libyaml-based
// parser (a bare event scan) and against loading the same bytes with yaml-cpp.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include "BenchDocs.h"
#include "Log.h"
#include "ProfileParser.h"

namespace {

// Builds all three documents on the first call and keeps them until exit, so the references stay
// valid. Callers fetch theirs before the timed loop, which keeps generation out of the figures.
const std::string& doc(int payloads) {
    static std::string docs[3] = {nimbalos::bench::makeProfile(1), nimbalos::bench::makeProfile(10),
                                  nimbalos::bench::makeProfile(1000)};
    // Sizes other than 1 and 10 get the 1000-payload document, so a new Arg needs its own entry
    // here: Arg(100) would otherwise measure 1000 payloads.
    return docs[payloads == 1 ? 0 : payloads == 10 ? 1 : 2];
}

void BM_ProfileParser(benchmark::State& state) {
    nimbalos::setSyslogEnabled(false);
    const std::string& text = doc(static_cast<int>(state.range(0)));
    // The copy into the byte vector is made once, outside the timing.
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    nimbalos::profile::ProfileParser parser;
    for (auto _ : state) {
        // A fresh result each pass keeps earlier payloads out of it; its construction and
        // destruction count towards the time.
        nimbalos::profile::ParsedProfile out;
        if (!parser.parse(bytes, out)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_LibyamlEventScan(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (!nimbalos::bench::scanEvents(text)) state.SkipWithError("libyaml refused the document");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_YamlCppLoad(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The text is already in memory, so this times building the node tree and freeing it,
        // without file access.
        YAML::Node node = YAML::Load(text);
        benchmark::DoNotOptimize(node);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ProfileParser)->Arg(1)->Arg(10)->Arg(1000);
BENCHMARK(BM_LibyamlEventScan)->Arg(1)->Arg(10)->Arg(1000);
BENCHMARK(BM_YamlCppLoad)->Arg(1)->Arg(10)->Arg(1000);
