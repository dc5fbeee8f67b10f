// Signed envelopes come from the same places as plain documents. The trust
// files are absent, so every call takes both verification passes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SignatureVerifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    static const nimbalos::profile::SignatureVerifier verifier("/nonexistent/bundle.crt", "/nonexistent/ca.pem",
                                                               "/nonexistent/cas");
    const std::vector<uint8_t> input(data, data + size);
    std::vector<uint8_t> content;
    verifier.isCmsWrapped(input);
    verifier.verify(input, content);
    return 0;
}
