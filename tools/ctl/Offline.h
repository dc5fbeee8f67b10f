#pragma once
// What the administrator tool can tell about a profile without the daemon:
// the envelope and parse verdicts, and a dry run of its payloads into a folder.
#include <cstdint>
#include <string>
#include <vector>

#include "ProfileParser.h"

namespace nimbalos::ctl {

struct PayloadVerdict {
    std::string type;
    std::string uuid;
    std::string name;
    std::string handler;  // "implemented", "logged-only" or "unknown"
};

struct ValidationReport {
    std::string envelope;  // "none", "trusted", "unverified" or "invalid"
    bool parsed = false;
    std::vector<std::string> messages;  // what the envelope check and the parser logged, and warnings
    std::string typeNeedingSignature;   // empty when the signing rule is met
    bool storable = true;               // the store takes the profile's uuid as a folder name
    profile::ParsedProfile profile;
    std::vector<PayloadVerdict> payloads;

    bool acceptable() const { return envelope != "invalid" && parsed && typeNeedingSignature.empty() && storable; }
};

// `caFile` replaces the daemon's profile CA when not empty.
ValidationReport validateDocument(const std::vector<uint8_t>& bytes, const std::string& caFile);

struct PreviewResult {
    std::vector<std::string> files;     // system paths the payloads wrote
    std::vector<std::string> commands;  // command lines they would have run
    std::vector<std::string> messages;  // what the handlers logged
};

// Applies every payload with `rootDir` standing in for "/" and records the
// commands instead of running them. `rootDir` should be empty or new.
PreviewResult previewProfile(const profile::ParsedProfile& profile, const std::string& rootDir);

}  // namespace nimbalos::ctl
