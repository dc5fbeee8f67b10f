#pragma once
// The one JSON string form the daemon writes: quote, backslash and line feed
// escaped, every other byte as it is (readers of its files rely on that).
#include <string>

namespace nimbalos::profile {

void appendJsonQuoted(std::string& out, const std::string& text);

inline std::string jsonQuoted(const std::string& text) {
    std::string out;
    appendJsonQuoted(out, text);
    return out;
}

}  // namespace nimbalos::profile
