#pragma once
// The in-memory form of a profile document, and the parser that turns a
// document's YAML bytes into it and decides whether it is acceptable.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "PayloadValue.h"
#include "SignatureVerifier.h"

namespace nimbalos::profile {

struct ProfileMeta {
    std::string name;
    std::string description;
    std::string organization;
};

struct ProfileLifecycle {
    std::string removal = "free";
    std::string expiresAt;
    int64_t expiresAfterSeconds = 0;
    std::string otaRefreshAfter;
};

struct ParsedPayload {
    std::string type;
    std::string id;
    std::string uuid;
    std::string name;
    // Key to the compact JSON text of its value; a scalar keeps its quotes.
    std::map<std::string, std::string> fields;
    // The compact JSON rendering of the whole payload mapping.
    std::vector<uint8_t> rawYaml;
    // The whole payload mapping as the document gave it, the four keys above
    // included; what the handlers read their settings from.
    Value tree;
};

struct ParsedProfile {
    int32_t version = 1;
    std::string id;
    std::string uuid;
    std::string scope = "user";
    ProfileMeta meta;
    ProfileLifecycle lifecycle;
    std::string consentDefault;
    std::map<std::string, std::string> consentTranslations;
    std::vector<ParsedPayload> payloads;
    SignatureVerifier::TrustLevel trustLevel = SignatureVerifier::UNSIGNED;
};

class ProfileParser {
public:
    // `out` must be freshly constructed; on false it must be discarded.
    bool parse(const std::vector<uint8_t>& yaml, ParsedProfile& out) const;

private:
    // These two take the payloads' trees over from the document's tree.
    bool parseTopLevel(void* vnode, ParsedProfile& out) const;
    bool parseMeta(const void* vnode, ProfileMeta& out) const;
    bool parseLifecycle(const void* vnode, ProfileLifecycle& out) const;
    bool parseConsent(const void* vnode, ParsedProfile& out) const;
    bool parsePayload(void* vnode, ParsedPayload& out) const;
    bool validateProfile(const ParsedProfile& profile) const;
};

}  // namespace nimbalos::profile
