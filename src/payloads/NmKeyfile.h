#pragma once
// What the NetworkManager handlers share: writing values into keyfiles so
// that NetworkManager reads back exactly that text and no value can start a
// line, a section or a key of its own.
#include <string>
#include <vector>

namespace nimbalos::profile {

// A keyfile string value: backslash, line feed, carriage return and tab
// escaped, a leading blank written as \s.
std::string keyfileString(const std::string& value);
// A keyfile string list: each item escaped as a string with its semicolons
// escaped too, each followed by a semicolon.
std::string keyfileList(const std::vector<std::string>& items);
// An SSID: plain text when it is printable ASCII without backslash or
// semicolon, otherwise its bytes as a decimal list, which NetworkManager
// reads back byte for byte.
std::string keyfileSsid(const std::string& ssid);
// Whether NetworkManager takes `uuid` as a connection uuid (8-4-4-4-12 hex
// digits); it refuses a keyfile whose uuid= line holds anything else.
bool nmUuid(const std::string& uuid);

// Writes a keyfile (mode 0600, as NetworkManager demands) into `kNMConnDir`,
// creating the directory when missing.
bool writeKeyfile(const std::string& path, const std::string& text);

}  // namespace nimbalos::profile
