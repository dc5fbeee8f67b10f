#pragma once
// The lookup answer of the enrollment server read as JSON: the members of the
// top-level object that the enrollment record names, each of its one type.
#include <optional>
#include <string>
#include <string_view>

namespace nimbalos::zte {

struct LookupAnswer {
    std::optional<std::string> status;
    std::optional<std::string> name;
    std::optional<std::string> domain;
    std::optional<std::string> url;
    std::optional<std::string> uuid;
    std::optional<std::string> mdmServerUrl;
    std::optional<std::string> message;
    std::optional<bool> allowSkip;
    std::optional<bool> mandatory;
};

// False, with `whyNot` saying why in a few fixed words, when `json` is no
// JSON object, repeats a key in any object, or gives a member named above a
// value of another type. Members of nested objects and other members are
// not looked at. `out` is only written on success.
bool readLookupAnswer(std::string_view json, LookupAnswer& out, std::string& whyNot);

}  // namespace nimbalos::zte
