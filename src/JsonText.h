#pragma once
// The one JSON string form the system writes and reads back: every byte below
// 0x20, the quote and the backslash escaped, every other byte as it is.
#include <string>
#include <string_view>

namespace nimbalos::profile {

void appendJsonQuoted(std::string& out, std::string_view text);

inline std::string jsonQuoted(std::string_view text) {
    std::string out;
    appendJsonQuoted(out, text);
    return out;
}

// Reads the JSON string that opens at `pos` with every escape undone and
// moves `pos` past it; false on text that is no JSON string.
bool readJsonString(std::string_view json, size_t& pos, std::string& out);

}  // namespace nimbalos::profile
