#pragma once
// A YAML value as a profile document gave it (a text, a list or a mapping,
// nothing typed or converted), and the small readers the payload handlers
// read their settings with.
#include <string>
#include <vector>

namespace nimbalos::profile {

struct Value {
    enum Kind { SCALAR = 0, LIST = 1, MAP = 2 };
    struct Entry;

    Kind kind = SCALAR;
    std::string text;
    std::vector<Value> items;
    // In document order; a repeated key is kept each time.
    std::vector<Entry> entries;

    // The value of the LAST entry named `key`, as a payload's fields keep a
    // repeated key; null when there is none or this is no mapping.
    const Value* find(const std::string& key) const;
    // The value of the FIRST entry named `key`, as the profile's own keys and
    // a payload's type, uuid, id and name are read.
    const Value* first(const std::string& key) const;
    Value* first(const std::string& key);
};

struct Value::Entry {
    std::string key;
    Value value;
};

// The compact JSON text of `value`: every text a JSON string, no blanks,
// mapping entries in document order, repeats included.
void appendJson(std::string& out, const Value& value);
std::string toJson(const Value& value);

// The text of the first entry `key`, as the parser reads a document's own
// keys; `def` when there is none, "" when it is a list or mapping.
std::string firstText(const Value& map, const std::string& key, const std::string& def = "");
// A text as one item, a list of texts as its items; false for a mapping or
// a list that holds a list or mapping.
bool textsOf(const Value& value, std::vector<std::string>& out);

// The readers below look `key` up in the mapping `map` with `find`.

// The text of `key`; `def` when it is absent, "" when it is a list or mapping.
std::string scalarOf(const Value& map, const std::string& key, const std::string& def = "");
// True for the texts "true" and "1"; `def` when `key` is absent or empty;
// false for every other text, a list or a mapping.
bool boolOf(const Value& map, const std::string& key, bool def);
// A text as one item, a list of texts as its items; nothing when `key` is
// absent, a mapping, or a list that holds a list or mapping.
std::vector<std::string> listOf(const Value& map, const std::string& key);
// The mapping of `key`; an empty one when it is absent or no mapping.
const Value& mapOf(const Value& map, const std::string& key);
// Whether `key` is present, whatever its value.
bool has(const Value& map, const std::string& key);

}  // namespace nimbalos::profile
