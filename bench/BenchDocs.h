#pragma once
// Profile documents of a chosen size for the benchmarks, built in memory, and
// the reference every libyaml-based reader is measured against.
#include <string>

namespace nimbalos::bench {

// A profile with `payloads` payloads of mixed, realistic types.
std::string makeProfile(int payloads, const std::string& uuid = "bench-0000");

// A small profile whose payloads are all of types that are accepted and only
// logged, so installing it runs no command.
std::string makeStubProfile(const std::string& uuid);

// Pulls every libyaml event of `text` and drops it: the floor of any parser
// built on libyaml. False when libyaml reports an error.
bool scanEvents(const std::string& text);

}  // namespace nimbalos::bench
