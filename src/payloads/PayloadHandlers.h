#pragma once
// Helpers shared by every payload handler: Base64, the administrator's
// originals, and the report of a handler's own failures. Files and commands
// go through the files unit and the command runner.
#include <cstdint>
#include <string>
#include <vector>

#include "JsonText.h"

namespace nimbalos::profile {

extern const std::string kNMConnDir;

// Sets aside what stands at `path` (or that nothing does) the first time the
// daemon takes that file over; later calls keep the first record, so the
// administrator's version survives any number of re-applies.
bool keepOriginal(const std::string& path);
// Puts back what keepOriginal recorded for `path`: the administrator's file
// with its mode and owner, or no file when none stood there. Without a record the file
// is left as it is.
bool restoreOriginal(const std::string& path);

std::vector<uint8_t> b64decode(const std::string& text);

// The items of a compact JSON list of strings, unescaped.
bool jsonStringList(const std::string& json, std::vector<std::string>& out);

// Converts like strtol in base 10 (leading blanks, a sign, digits; the rest
// ignored); false when no digit is read or the value does not fit an int.
bool toInt(const std::string& text, int& out);
// True when `value` holds a control character (a line break among them).
bool hasControlChar(const std::string& value);
// True when `value` can stand as one setting of a keyfile or systemd
// drop-in: a line break would start a new setting, a backslash is an
// escape or a line continuation there.
bool fitsConfigLine(const std::string& value);
// `value` as one double-quoted YAML scalar.
std::string yamlQuote(const std::string& value);
// Asks NetworkManager to read its connection files again. Not running, it
// reads them when it starts, so a refused call is no failure.
void nmReload();

// Logs a failure in the handler's words (a line such as "[FirewallHandler]
// nft is missing: ..."), notes it without its leading tag as the step's
// reason and returns false.
bool failStep(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A uuid fit to be glued into a file or connection name.
bool uuidUsable(const std::string& uuid);

}  // namespace nimbalos::profile
