// Handlers read payload field texts that the parser rendered from a client's
// document. The first byte picks the length of the key, the next bytes are
// the key and the rest is the field text; every reader gets the pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "PayloadHandler.h"
#include "PayloadHandlers.h"

namespace {

using nimbalos::profile::ParsedPayload;
using nimbalos::profile::PayloadHandler;

// Opens the protected field readers.
struct FieldProbe : PayloadHandler {
    using PayloadHandler::field;
    using PayloadHandler::fieldBool;
    using PayloadHandler::fieldText;
    bool apply(const ParsedPayload&) override { return true; }
    bool revert(const ParsedPayload&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    const size_t keyLength = data[0] % 32 < size - 1 ? data[0] % 32 : size - 1;
    const std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
    const std::string text(reinterpret_cast<const char*>(data + 1 + keyLength), size - 1 - keyLength);

    const std::string value = nimbalos::profile::extractJson(text, key);
    if (value.size() > text.size()) std::abort();
    nimbalos::profile::blockMember(text, key);

    size_t pos = 0;
    std::string unescaped;
    if (nimbalos::profile::readJsonString(text, pos, unescaped) && (pos > text.size() || unescaped.size() >= pos))
        std::abort();
    // Whatever is written reads back as it was.
    const std::string quoted = nimbalos::profile::jsonQuoted(text);
    pos = 0;
    if (!nimbalos::profile::readJsonString(quoted, pos, unescaped) || pos != quoted.size() || unescaped != text)
        std::abort();
    if (nimbalos::profile::undoControlEscapes(text).size() > text.size()) std::abort();
    std::vector<std::string> items;
    nimbalos::profile::jsonStringList(text, items);
    int number = 0;
    nimbalos::profile::toInt(text, number);
    nimbalos::profile::hasControlChar(text);

    ParsedPayload payload;
    payload.fields[key] = text;
    if (FieldProbe::field(payload, key, "").size() > text.size()) std::abort();
    FieldProbe::fieldBool(payload, key, true);
    if (FieldProbe::fieldText(payload, key, "").size() > text.size()) std::abort();
    return 0;
}
