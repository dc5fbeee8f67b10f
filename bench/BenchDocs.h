#pragma once
// Profile documents of a chosen size for the benchmarks, built in memory.
#include <string>

namespace nimbalos::bench {

// A profile with `payloads` payloads of mixed, realistic types.
std::string makeProfile(int payloads, const std::string& uuid = "bench-0000");

}  // namespace nimbalos::bench
