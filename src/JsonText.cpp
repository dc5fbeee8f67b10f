#include "JsonText.h"

namespace nimbalos::profile {

// Copied in runs between the characters that need escaping: one reply may
// carry a thousand payloads. A plain scan: find_first_of would call memchr
// once per byte.
void appendJsonQuoted(std::string& out, std::string_view text) {
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '"' && c != '\\' && c != '\n') continue;
        out.append(text, start, i - start);
        out += '\\';
        out += c == '\n' ? 'n' : c;
        start = i + 1;
    }
    out.append(text, start);
    out += '"';
}

}  // namespace nimbalos::profile
