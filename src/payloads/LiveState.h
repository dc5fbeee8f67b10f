#pragma once
// What the system's consumers hold right now, for the handlers' live checks:
// asked once per verification pass and forgotten when it ends.
#include <string>

namespace nimbalos::profile {

// Forgets every answer kept: the next checks ask afresh.
void forgetLiveState();

enum class Presence { PRESENT, ABSENT, UNKNOWN };
// Whether NetworkManager has a connection with this uuid (when not empty) or
// this name; UNKNOWN when NetworkManager is not running.
Presence nmConnectionPresence(const std::string& uuid, const std::string& name);

// False, with the reason, only when NetworkManager is running and lacks the
// connection.
bool nmConnectionLoaded(const std::string& uuid, const std::string& name, std::string& reason);

// Whether the daemon's dconf database was compiled after its keyfile `name`
// last changed; false with the reason otherwise.
bool dconfCompiled(const std::string& name, std::string& reason);

// Whether the system CA bundle holds `pem` as one of its certificates.
bool caBundleHolds(const std::string& pem);

}  // namespace nimbalos::profile
