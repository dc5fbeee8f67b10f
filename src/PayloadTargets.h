#pragma once
// What each payload type writes, named as a target: at most one installed
// payload is in effect on a target at a time. Logged-only and unknown types
// write nothing and have no target.
#include <span>
#include <string>

#include "ProfileParser.h"

namespace nimbalos::profile {

enum class TargetKind {
    SETTING,      // one fixed set of files for the type, shared by every profile
    CONNECTION,   // a NetworkManager connection named by the payload's uuid
    CERTIFICATE,  // a certificate file named by the payload's uuid
};

struct TypeTarget {
    const char* type;
    TargetKind kind;
    // The setting's name, or the name space the payload's uuid is named in.
    const char* name;
};

// Every payload type that writes something, with its target.
std::span<const TypeTarget> typeTargets();
// The target `payload` writes, e.g. "time-server" or "connection:<uuid>";
// false when its type writes nothing.
bool payloadTarget(const ParsedPayload& payload, std::string& target);

}  // namespace nimbalos::profile
