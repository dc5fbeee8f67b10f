// Certificates, identities and keys arrive as Base64 field texts of a
// client's document. Any text must decode without harm, and the encoding of
// any bytes, bare or in the field's quotes, must decode back to those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "payloads/PayloadHandlers.h"

namespace {

std::string encode(const uint8_t* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (nimbalos::profile::b64decode(text).size() > size) std::abort();

    const std::vector<uint8_t> bytes(data, data + size);
    const std::string encoded = encode(data, size);
    if (nimbalos::profile::b64decode(encoded) != bytes) std::abort();
    if (nimbalos::profile::b64decode("\"" + encoded + "\"") != bytes) std::abort();
    return 0;
}
