#pragma once
// What the system's consumers hold right now, for the handlers' live checks:
// asked once per verification pass and kept until the next one begins.
#include <string>

namespace nimbalos::profile {

// Forgets every answer kept from the previous pass.
void beginLiveChecks();

enum class Presence { PRESENT, ABSENT, UNKNOWN };
// Whether NetworkManager has a connection with this uuid (when not empty) or
// this name; UNKNOWN when NetworkManager is not running.
Presence nmConnectionPresence(const std::string& uuid, const std::string& name);

// False, with the reason, only when NetworkManager is running and lacks the
// connection.
bool nmConnectionLoaded(const std::string& uuid, const std::string& name, std::string& reason);

// Whether the system CA bundle holds `pem` as one of its certificates.
bool caBundleHolds(const std::string& pem);

}  // namespace nimbalos::profile
