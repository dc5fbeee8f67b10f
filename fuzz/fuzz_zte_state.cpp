// The enrollment state file may be left damaged or written by an administrator;
// its reader looks at the first line only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zte/ZTELookupClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    nimbalos::zte::ZTELookupClient::stateFromLine(text.substr(0, text.find('\n')));
    return 0;
}
