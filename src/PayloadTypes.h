#pragma once
// Every payload type the system knows, one row each: how its handler is made,
// the rules the parser and the signing check apply to it, which of its fields
// are secrets and what it writes. Everything that lists types reads this table.
#include <memory>
#include <span>
#include <string>

#include "ProfileParser.h"

namespace nimbalos::profile {

class PayloadHandler;

// What a type writes: at most one installed payload is in effect on a
// target at a time. Logged-only types write nothing and have no target.
enum class TargetKind {
    NONE,
    SETTING,      // one fixed set of files for the type, shared by every profile
    CONNECTION,   // a NetworkManager connection named by the payload's uuid
    CERTIFICATE,  // a certificate file named by the payload's uuid
};

// What an installed payload of the type says about the device.
enum class DeviceRole {
    NONE,
    MANAGES,     // the device is managed (and the payload names its server)
    SUPERVISES,  // the device is supervised
};

struct PayloadType {
    const char* name;
    // Makes the type's handler; null for a type that is accepted and only
    // logged, which gets a StubHandler.
    std::unique_ptr<PayloadHandler> (*makeHandler)() = nullptr;
    bool singleInstance = false;      // at most one payload of the type per profile
    bool needsTrustedSigner = false;  // only in a profile signed by a trusted signer
    DeviceRole role = DeviceRole::NONE;
    // The fields whose values are secrets; a member of a nested mapping is
    // named by its path ("eap.password"). Any member of that name below the
    // field counts.
    std::span<const char* const> secrets = {};
    // The field the store keeps only as a hash, never as text; or null.
    const char* hashedField = nullptr;
    TargetKind targetKind = TargetKind::NONE;
    // The setting's name, or the name space the payload's uuid is named in.
    const char* targetName = nullptr;

    bool loggedOnly() const { return makeHandler == nullptr; }
};

// Every known type. Single-instance types stand in the order the parser
// checks them, which decides the type its refusal names.
std::span<const PayloadType> payloadTypes();
// The row of `name` (matched exactly), or null for an unknown type.
const PayloadType* findPayloadType(const std::string& name);

// Whether payloads of `type` give the device `role`: as quick as comparing
// with the few type names that have it, for queries that walk every payload.
bool typeHasRole(const std::string& type, DeviceRole role);

// The target `payload` writes, e.g. "time-server" or "connection:<uuid>";
// false when its type writes nothing.
bool payloadTarget(const ParsedPayload& payload, std::string& target);

}  // namespace nimbalos::profile
