#pragma once
// The one JSON string form the daemon writes: quote, backslash and line feed
// escaped, every other byte as it is (readers of its files rely on that).
#include <string>
#include <string_view>

namespace nimbalos::profile {

void appendJsonQuoted(std::string& out, std::string_view text);

inline std::string jsonQuoted(std::string_view text) {
    std::string out;
    appendJsonQuoted(out, text);
    return out;
}

}  // namespace nimbalos::profile
