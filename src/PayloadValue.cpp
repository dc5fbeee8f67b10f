/*
 * Turns a value tree into compact JSON and reads settings out of it by key. The readers never
 * convert or report errors: a missing key or a value of the wrong kind becomes a default, an empty
 * text, an empty list or an empty mapping. They differ in which entry of a repeated key they take,
 * since some go through `find` and others through `first`.
 */
#include "PayloadValue.h"

#include <utility>

#include "JsonText.h"

namespace nimbalos::profile {

// Recurses once per nesting level and only appends, so a caller can note the length of `out`
// beforehand and cut this value's text out afterwards. Numbers and booleans are quoted too: a
// mapping with a: 1 and b: [x, y] becomes {"a":"1","b":["x","y"]}.
void appendJson(std::string& out, const Value& node) {
    switch (node.kind) {
        case Value::SCALAR: appendJsonQuoted(out, node.text); break;
        case Value::LIST:
            out += '[';
            for (size_t i = 0; i < node.items.size(); ++i) {
                if (i > 0) out += ',';
                appendJson(out, node.items[i]);
            }
            out += ']';
            break;
        case Value::MAP:
            out += '{';
            for (size_t i = 0; i < node.entries.size(); ++i) {
                if (i > 0) out += ',';
                appendJsonQuoted(out, node.entries[i].key);
                out += ':';
                appendJson(out, node.entries[i].value);
            }
            out += '}';
            break;
    }
}

std::string toJson(const Value& value) {
    std::string out;
    appendJson(out, value);
    return out;
}

// Searches from the back, so for a: 1 followed by a: 2 it gives 2 where `first` gives 1. The
// pointer leads into `entries` and dies when that vector is changed or freed.
const Value* Value::find(const std::string& key) const {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

const Value* Value::first(const std::string& key) const {
    for (const Entry& entry : entries)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

// Casting const away is sound because this overload runs only on a non-const object.
Value* Value::first(const std::string& key) { return const_cast<Value*>(static_cast<const Value&>(*this).first(key)); }

std::string firstText(const Value& map, const std::string& key, const std::string& def) {
    const Value* v = map.first(key);
    return v ? v->text : def;
}

bool textsOf(const Value& value, std::vector<std::string>& out) {
    if (value.kind == Value::MAP) return false;
    if (value.kind == Value::SCALAR) {
        out = {value.text};
        return true;
    }
    // Collected apart so that a nested item found halfway leaves `out` as it was.
    std::vector<std::string> texts;
    for (const Value& item : value.items) {
        if (item.kind != Value::SCALAR) return false;
        texts.push_back(item.text);
    }
    out = std::move(texts);
    return true;
}

std::string scalarOf(const Value& map, const std::string& key, const std::string& def) {
    const Value* v = map.find(key);
    if (!v) return def;
    return v->kind == Value::SCALAR ? v->text : std::string();
}

bool boolOf(const Value& map, const std::string& key, bool def) {
    const Value* v = map.find(key);
    if (!v || (v->kind == Value::SCALAR && v->text.empty())) return def;
    // The match is exact, so "True" and "yes" are false even when `def` is true.
    return v->kind == Value::SCALAR && (v->text == "true" || v->text == "1");
}

std::vector<std::string> listOf(const Value& map, const std::string& key) {
    std::vector<std::string> out;
    const Value* v = map.find(key);
    if (v) textsOf(*v, out);
    // The result can be ignored: on failure `out` is still empty. An empty text gives one empty
    // item, not an empty list.
    return out;
}

const Value& mapOf(const Value& map, const std::string& key) {
    // Static, because the function returns a reference that must outlive the call.
    static const Value kEmpty{Value::MAP, {}, {}, {}};
    const Value* v = map.find(key);
    return v && v->kind == Value::MAP ? *v : kEmpty;
}

bool has(const Value& map, const std::string& key) { return map.find(key) != nullptr; }

}  // namespace nimbalos::profile
