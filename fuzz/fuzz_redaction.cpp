// nimbalprofilectl masks the secrets of a profile document it is given: the
// document is parsed, its secret values are read from the field texts, and
// every field text is masked, as a text and as the members of a payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Log.h"
#include "ProfileParser.h"
#include "Redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    nimbalos::setSyslogEnabled(false);
    nimbalos::profile::ParsedProfile profile;
    if (!nimbalos::profile::ProfileParser().parse(std::vector<uint8_t>(data, data + size), profile)) return 0;
    const nimbalos::ctl::SecretMask mask(profile);
    for (const nimbalos::profile::ParsedPayload& payload : profile.payloads) {
        nlohmann::json members = nlohmann::json::object();
        for (const auto& [key, text] : payload.fields) {
            // Every form masked is at least one byte long and becomes eight.
            if (mask.apply(text).size() > 8 * text.size()) std::abort();
            const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
            if (!value.is_discarded()) members[key] = value;
        }
        const size_t count = members.size();
        nimbalos::ctl::redactPayload(payload.type, members);
        if (members.size() != count) std::abort();
    }
    return 0;
}
