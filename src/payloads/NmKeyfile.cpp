/*
 * Escapes values for keyfiles, checks uuids and writes the finished text. Strings and lists share
 * one escaper, while the writer stores its text as given, so values must be escaped before they
 * reach it.
 */
#include "payloads/NmKeyfile.h"

#include <cctype>

#include "payloads/PayloadHandlers.h"
#include "base/Files.h"

namespace nimbalos::profile {
namespace {

// Bytes from 0x80 up fail whether char is signed or not: they are negative or above 0x7e.
bool printableAscii(char c) { return c >= 0x20 && c < 0x7f; }

std::string keyfileEscaped(const std::string& value, bool listItem) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Only the first blank needs the escape: two blanks and `a` become `\s a`.
            case ' ': out += i == 0 ? "\\s" : " "; break;
            case ';': out += listItem ? "\\;" : ";"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string keyfileString(const std::string& value) { return keyfileEscaped(value, false); }

std::string keyfileList(const std::vector<std::string>& items) {
    std::string out;
    // The closing semicolon stays bare while inner ones are escaped: `a;b` becomes `a\;b;`.
    for (const std::string& item : items) out += keyfileEscaped(item, true) + ";";
    return out;
}

std::string keyfileSsid(const std::string& ssid) {
    bool plain = true;
    for (char c : ssid) plain = plain && printableAscii(c) && c != '\\' && c != ';';
    if (plain) return keyfileString(ssid);
    std::string out;
    // Unsigned, so high bytes print as positive numbers: the UTF-8 bytes C3 A9 give `195;169;`.
    for (unsigned char c : ssid) out += std::to_string(c) + ";";
    return out;
}

bool nmUuid(const std::string& uuid) {
    // Each dash follows its group: 8, then 8+1+4 = 13, 18 and 23.
    static const size_t kDashes[] = {8, 13, 18, 23};
    if (uuid.size() != 36) return false;
    for (size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
        if (dash ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
    }
    return true;
}

bool writeKeyfile(const std::string& path, const std::string& text) {
    return makeDirs(kNMConnDir, 0755) && writeFile(path, text, 0600);
}

}  // namespace nimbalos::profile
