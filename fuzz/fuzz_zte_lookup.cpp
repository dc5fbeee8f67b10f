// Lookup answers and downloaded profiles come from the enrollment server: the
// input is an answer, then, after the first NUL byte, the bytes a download of
// the profile it names brought back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zte/ZTELookupClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024 * 1024) return 0;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t answerSize = nul ? static_cast<size_t>(nul - data) : size;
    const std::vector<uint8_t> downloaded(nul ? nul + 1 : data + size, data + size);
    nimbalos::zte::EnrollmentRecord record;
    if (nimbalos::zte::ZTELookupClient::parseLookupResponse(std::string(reinterpret_cast<const char*>(data),
                                                                        answerSize),
                                                            record))
        nimbalos::zte::ZTELookupClient::isNamedProfile(downloaded, record.profileUuid);
    return 0;
}
