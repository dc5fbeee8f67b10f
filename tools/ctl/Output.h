#pragma once
// How the tool shows what it was told: texts made safe for a terminal, and
// JSON written through the daemon's string encoder.
#include <nlohmann/json.hpp>
#include <string>

namespace nimbalos::ctl {

// Profile texts are the sender's: on a terminal their control characters
// (an escape sequence among them) are shown, never obeyed.
std::string printable(const std::string& text);

// Any bytes are taken (nlohmann's dump refuses text that is not UTF-8).
std::string jsonText(const nlohmann::json& value);

}  // namespace nimbalos::ctl
