/*
 * Renders text and JSON for display byte by byte, without checking for UTF-8, so malformed input
 * still gives output.
 */
#include "Output.h"

#include <cstdio>

#include "JsonText.h"

namespace nimbalos::ctl {
namespace {

// Strings and member names go through appendJsonQuoted at every depth, so dump is left with values
// that are neither text, object nor array.
void appendJson(std::string& out, const nlohmann::json& value) {
    if (value.is_string()) {
        profile::appendJsonQuoted(out, value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ',';
            profile::appendJsonQuoted(out, it.key());
            out += ':';
            appendJson(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ',';
            appendJson(out, value[i]);
        }
        out += ']';
    } else {
        out += value.dump();
    }
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole. c is unsigned because a
        // signed char would put them below 0x20.
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string jsonText(const nlohmann::json& value) {
    std::string out;
    appendJson(out, value);
    return out;
}

}  // namespace nimbalos::ctl
