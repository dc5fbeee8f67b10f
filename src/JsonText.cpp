#include "JsonText.h"

namespace nimbalos::profile {
namespace {

const char kHex[] = "0123456789abcdef";

// The short escape of a control byte, 0 where it has only the \u form.
char shortEscape(unsigned char c) {
    switch (c) {
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\f': return 'f';
        case '\r': return 'r';
        default: return 0;
    }
}

// No letter stands for the zero byte, so 0 is free to mean "no short escape".
char controlByte(char letter) {
    switch (letter) {
        case 'b': return '\b';
        case 't': return '\t';
        case 'n': return '\n';
        case 'f': return '\f';
        case 'r': return '\r';
        default: return 0;
    }
}

// The four hex digits at `at`, or -1.
int hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Expects no surrogates and at most 0x10ffff, which the escape reader ensures. For 0xe9 the two
// bytes are 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Reads the \u escape whose digits start at `i` (a surrogate pair takes two),
// leaving `i` on its last digit.
bool readUnicodeEscape(std::string_view json, size_t& i, std::string& out) {
    const int first = hex4(json, i);
    if (first < 0) return false;
    // Three, not four: the caller's loop adds the last step.
    i += 3;
    if (first < 0xd800 || first > 0xdfff) {
        appendUtf8(out, static_cast<unsigned long>(first));
        return true;
    }
    if (first > 0xdbff || i + 2 >= json.size() || json[i + 1] != '\\' || json[i + 2] != 'u') return false;
    const int second = hex4(json, i + 3);
    if (second < 0xdc00 || second > 0xdfff) return false;
    // Six more for the second escape: backslash, u and four digits.
    i += 6;
    appendUtf8(out, 0x10000 + ((static_cast<unsigned long>(first) - 0xd800) << 10) +
                        (static_cast<unsigned long>(second) - 0xdc00));
    return true;
}

}  // namespace

// Copied in runs between the characters that need escaping: one reply may
// carry a thousand payloads.
void appendJsonQuoted(std::string& out, std::string_view text) {
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, start, i - start);
        out += '\\';
        if (c == '"' || c == '\\') {
            out += static_cast<char>(c);
        } else if (const char letter = shortEscape(c)) {
            out += letter;
        } else {
            out += "u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
        start = i + 1;
    }
    // After an escaped last byte, start equals the size and this adds nothing.
    out.append(text, start);
    out += '"';
}

bool readJsonString(std::string_view json, size_t& pos, std::string& out) {
    if (pos >= json.size() || json[pos] != '"') return false;
    std::string text;
    for (size_t i = pos + 1; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            pos = i + 1;
            out = std::move(text);
            return true;
        }
        if (c != '\\') {
            text += c;
            continue;
        }
        // A text that ends right after a backslash is unfinished.
        if (++i >= json.size()) return false;
        const char next = json[i];
        if (next == '"' || next == '\\' || next == '/')
            text += next;
        else if (const char byte = controlByte(next))
            text += byte;
        else if (next != 'u' || !readUnicodeEscape(json, ++i, text))
            return false;
    }
    return false;
}

}  // namespace nimbalos::profile
