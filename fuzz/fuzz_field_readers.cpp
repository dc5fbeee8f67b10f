// The JSON text readers take what the system wrote back (records, replies)
// and what a client sent. The first byte picks the length of a prefix that
// is skipped, the rest is the text every reader gets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "payloads/PayloadHandlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    const size_t prefixLength = data[0] % 32 < size - 1 ? data[0] % 32 : size - 1;
    const std::string text(reinterpret_cast<const char*>(data + 1 + prefixLength), size - 1 - prefixLength);

    size_t pos = 0;
    std::string unescaped;
    if (nimbalos::profile::readJsonString(text, pos, unescaped) && (pos > text.size() || unescaped.size() >= pos))
        std::abort();
    // Whatever is written reads back as it was.
    const std::string quoted = nimbalos::profile::jsonQuoted(text);
    pos = 0;
    if (!nimbalos::profile::readJsonString(quoted, pos, unescaped) || pos != quoted.size() || unescaped != text)
        std::abort();
    std::vector<std::string> items;
    nimbalos::profile::jsonStringList(text, items);
    int number = 0;
    nimbalos::profile::toInt(text, number);
    nimbalos::profile::hasControlChar(text);
    return 0;
}
