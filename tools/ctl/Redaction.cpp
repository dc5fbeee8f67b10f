/*
 * Hides secrets in two ways, both driven by the dotted field paths of the payload type table.
 * redactPayload masks fields in place in a parsed JSON payload. SecretMask gathers the secret
 * strings from a profile's raw field texts, adds the spellings they take in written files, and
 * later replaces them in free text. A type missing from the table has no known secrets, so its
 * payloads pass through unmasked.
 */
#include "Redaction.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "JsonText.h"
#include "PayloadTypes.h"
#include "payloads/NmKeyfile.h"
#include "payloads/ProxyDnsHandlers.h"

using nlohmann::json;

namespace nimbalos::ctl {
namespace {

// "a.b" gives {"a", "b"} and "a" gives {"a"}. The result has at least one part even for empty
// text, so callers may read parts[0] unchecked.
std::vector<std::string> pathParts(std::string_view path) {
    std::vector<std::string> parts;
    for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1))
        parts.emplace_back(path.substr(0, dot));
    parts.emplace_back(path);
    return parts;
}

// Masks each member named `path[0]` at any depth of `node`, or, with a
// longer path, the members below it that the rest of the path names.
void maskMembers(json& node, std::span<const std::string> path) {
    // Arrays use up no part of the path: members are sought in each item with the same path. The
    // path must not be empty.
    if (node.is_array()) {
        for (json& item : node) maskMembers(item, path);
        return;
    }
    if (!node.is_object()) return;
    // A match with more path to go searches its own value for the next part, at any depth. The
    // last part replaces the whole value, be it a string, list or object.
    for (auto& [key, value] : node.items()) {
        if (key != path[0])
            maskMembers(value, path);
        else if (path.size() == 1)
            value = kMasked;
        else
            maskMembers(value, path.subspan(1));
    }
}

// Moves `pos` past the value of the daemon's compact JSON text that starts
// there, adding every string in it (member names too) to `strings`.
bool skipValue(std::string_view text, size_t& pos, std::vector<std::string>* strings) {
    // Depth counts open brackets and the loop ends when it is back at 0, so a bare string ends
    // after one round. A number, a literal or a blank gives false, with the strings read so far
    // kept in the list.
    int depth = 0;
    do {
        if (pos >= text.size()) return false;
        const char c = text[pos];
        if (c == '"') {
            std::string s;
            if (!profile::readJsonString(text, pos, s)) return false;
            if (strings != nullptr) strings->push_back(std::move(s));
        } else if (c == '{' || c == '[') {
            ++depth;
            ++pos;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
            ++pos;
        } else if ((c == ',' || c == ':') && depth > 0) {
            ++pos;
        } else {
            return false;
        }
    } while (depth > 0);
    return true;
}

// The value texts of every member named `key` at any depth of `text`.
std::vector<std::string_view> membersNamed(std::string_view text, const std::string& key) {
    std::vector<std::string_view> out;
    // Strings are read whole, so quotes and colons inside a value are not taken for structure.
    for (size_t pos = 0; pos < text.size();) {
        if (text[pos] != '"') {
            ++pos;
            continue;
        }
        std::string name;
        if (!profile::readJsonString(text, pos, name)) break;
        // A string followed by a colon is a member's name.
        if (pos >= text.size() || text[pos] != ':' || name != key) continue;
        // In {"k":"v"} the name ends at 4, the value runs from 5 to 8, and the view holds "v" with
        // its quotes. pos itself stays at the colon, so the scan goes on inside the value and
        // finds nested members of the same name.
        size_t end = pos + 1;
        if (skipValue(text, end, nullptr)) out.push_back(text.substr(pos + 1, end - pos - 1));
    }
    return out;
}

// Every string a payload holds at the secret field `path`.
std::vector<std::string> secretValues(const profile::ParsedPayload& payload, const char* path) {
    const std::vector<std::string> parts = pathParts(path);
    auto field = payload.fields.find(parts[0]);
    if (field == payload.fields.end()) return {};
    // The views point into the payload's own field text, so the payload must stay unchanged while
    // they are in use. Each further path part narrows them to the matching members below.
    std::vector<std::string_view> values{field->second};
    for (size_t i = 1; i < parts.size(); ++i) {
        std::vector<std::string_view> below;
        for (std::string_view v : values)
            for (std::string_view m : membersNamed(v, parts[i])) below.push_back(m);
        values = std::move(below);
    }
    std::vector<std::string> strings;
    for (std::string_view v : values) {
        size_t pos = 0;
        skipValue(v, pos, &strings);
    }
    return strings;
}

}  // namespace

void redactPayload(const std::string& type, json& payload) {
    const profile::PayloadType* row = profile::findPayloadType(type);
    if (row == nullptr || !payload.is_object()) return;
    for (const char* secret : row->secrets) {
        const std::vector<std::string> parts = pathParts(secret);
        auto field = payload.find(parts[0]);
        if (field == payload.end()) continue;
        if (parts.size() == 1)
            *field = kMasked;
        else
            maskMembers(*field, std::span(parts).subspan(1));
    }
}

SecretMask::SecretMask(const profile::ParsedProfile& profile) {
    for (const profile::ParsedPayload& payload : profile.payloads) {
        const profile::PayloadType* row = profile::findPayloadType(payload.type);
        if (row == nullptr) continue;
        for (const char* secret : row->secrets) {
            for (const std::string& value : secretValues(payload, secret)) {
                // An empty form would match everywhere without moving apply forward, and its loop
                // would not end.
                if (value.empty()) continue;
                mForms.push_back(value);
                mForms.push_back(profile::keyfileString(value));
                // Inside a longer keyfile value a leading blank stays a blank.
                mForms.push_back(profile::keyfileString("x" + value).substr(1));
                mForms.push_back(profile::percentEncode(value));
            }
        }
    }
    // With the forms "abc" and "abcd", the longer one must be tried first, or "abcd" would come
    // out as the mask followed by "d". Ordering equal lengths by text puts duplicates side by
    // side, as unique needs.
    std::sort(mForms.begin(), mForms.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    mForms.erase(std::unique(mForms.begin(), mForms.end()), mForms.end());
}

std::string SecretMask::apply(const std::string& text) const {
    if (mForms.empty()) return text;
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        // compare cuts the range off at the end of the text, so a form longer than the rest simply
        // does not match.
        const auto form = std::find_if(mForms.begin(), mForms.end(),
                                       [&](const std::string& f) { return text.compare(pos, f.size(), f) == 0; });
        if (form == mForms.end()) {
            out += text[pos++];
        } else {
            out += kMasked;
            // Scanning resumes behind the matched form, so the inserted mask is not itself
            // searched.
            pos += form->size();
        }
    }
    return out;
}

}  // namespace nimbalos::ctl
