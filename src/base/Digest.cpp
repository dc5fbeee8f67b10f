/*
 * Hashes content with OpenSSL's one-shot EVP call and converts digests to and from hex text, high
 * half of each byte first, so text from one direction reads back unchanged in the other.
 */
#include "base/Digest.h"

#include <openssl/evp.h>

namespace nimbalos {

Sha256 sha256Of(std::string_view content) {
    Sha256 digest{};
    unsigned int len = 0;
    if (EVP_Digest(content.data(), content.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) digest = {};
    return digest;
}

std::string hexText(const Sha256& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
    return out;
}

std::string sha256Hex(std::string_view content) { return hexText(sha256Of(content)); }

// Bytes go into `out` as they are decoded, so a bad digit midway returns false with the earlier
// bytes already overwritten.
bool sha256FromHex(std::string_view text, Sha256& out) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Checked first, so that 2 * i + 1 below stays inside `text`.
    if (text.size() != 2 * out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // For "7f", high is 7 and low is 15, giving 112 | 15 = 127.
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace nimbalos
