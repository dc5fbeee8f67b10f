// Profile documents come from D-Bus clients, the preinstalled folder and the
// enrollment server.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ProfileParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    nimbalos::profile::ParsedProfile profile;
    nimbalos::profile::ProfileParser().parse(std::vector<uint8_t>(data, data + size), profile);
    return 0;
}
