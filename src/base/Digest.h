#pragma once
// SHA-256 digests: of what the daemon wrote, kept to check files against,
// and of the device identity.
#include <array>
#include <string>
#include <string_view>

namespace nimbalos {

// Kept as its 32 bytes: every recorded file of every payload holds one.
using Sha256 = std::array<unsigned char, 32>;

// The SHA-256 of `content`; all zero bytes should the library fail, which
// no file's digest equals.
Sha256 sha256Of(std::string_view content);
// Lower-case hex SHA-256 of `content`.
std::string sha256Hex(std::string_view content);
std::string hexText(const Sha256& digest);
// False unless `text` is 64 hex digits.
bool sha256FromHex(std::string_view text, Sha256& out);

}  // namespace nimbalos
