// Lookup answers come from the enrollment server.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZTELookupClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024 * 1024) return 0;
    nimbalos::zte::EnrollmentRecord record;
    nimbalos::zte::ZTELookupClient::parseLookupResponse(std::string(reinterpret_cast<const char*>(data), size),
                                                         record);
    return 0;
}
