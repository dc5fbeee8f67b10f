#include "JsonText.h"

#include <algorithm>

namespace nimbalos::profile {

// Copied in runs between the characters that need escaping: one reply may
// carry a thousand payloads.
void appendJsonQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (size_t start = 0; start <= text.size();) {
        const size_t special = std::min(text.find_first_of("\"\\\n", start), text.size());
        out.append(text, start, special - start);
        if (special == text.size()) break;
        out += '\\';
        out += text[special] == '\n' ? 'n' : text[special];
        start = special + 1;
    }
    out += '"';
}

}  // namespace nimbalos::profile
