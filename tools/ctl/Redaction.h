#pragma once
// Keeps payload secrets off the administrator's screen: the fields the type
// table names as secrets are shown as "********" unless asked for.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ProfileParser.h"

namespace nimbalos::ctl {

inline constexpr char kMasked[] = "********";

// Masks every secret field of `payload`, a payload of type `type` in the
// form GetPayloadsOfType answers it (its fields as members).
void redactPayload(const std::string& type, nlohmann::json& payload);

// Masks the secret values of a profile's payloads in any text the tool
// prints: as the document wrote them and in the forms the handlers write
// them into files (keyfile escapes, percent-encoding).
class SecretMask {
public:
    // Masks nothing.
    SecretMask() = default;
    explicit SecretMask(const profile::ParsedProfile& profile);
    std::string apply(const std::string& text) const;

private:
    std::vector<std::string> mForms;  // longest first
};

}  // namespace nimbalos::ctl
