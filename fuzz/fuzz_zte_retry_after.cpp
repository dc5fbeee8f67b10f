// A Retry-After header comes from the enrollment server (or whatever answers
// in its name): seconds, an HTTP date, or anything at all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zte/RetrySchedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // Sun, 06 Nov 1994 08:49:37 GMT, and the far end of a 64-bit time.
    for (const std::time_t now : {std::time_t{784111777}, std::time_t{0x7fffffffffffffff}})
        nimbalos::zte::parseRetryAfter(std::string_view(reinterpret_cast<const char*>(data), size), now);
    return 0;
}
