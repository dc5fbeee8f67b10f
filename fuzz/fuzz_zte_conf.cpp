// /etc/nimbalprofiled/zte.conf is written by administrators and their tools.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zte/ZTELookupClient.h"

// Feeds arbitrary bytes as the configuration text, with a fixed fallback URL; the result is
// ignored, so only a crash or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    nimbalos::zte::ZTELookupClient::serverUrlFromConfig(std::string(reinterpret_cast<const char*>(data), size),
                                                        "https://fallback.invalid");
    return 0;
}
