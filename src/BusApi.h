#pragma once
// The daemon's bus API as its clients address it: the well-known name, the
// object, the interface, the names of its errors and of its signals.
namespace nimbalos::profile {

inline constexpr const char* kServiceName = "quabe.nimbalos.ProfileService";
inline constexpr const char* kObjectPath = "/quabe/nimbalos/ProfileService";
inline constexpr const char* kInterface = "quabe.nimbalos.IProfileService";

inline constexpr const char* kErrNotFound = "quabe.nimbalos.Error.NotFound";
inline constexpr const char* kErrSignature = "quabe.nimbalos.Error.Signature";
inline constexpr const char* kErrParse = "quabe.nimbalos.Error.Parse";
inline constexpr const char* kErrLocked = "quabe.nimbalos.Error.Locked";
inline constexpr const char* kErrWrongPassword = "quabe.nimbalos.Error.WrongPassword";
inline constexpr const char* kErrSigningRequired = "quabe.nimbalos.Error.SigningRequired";

// Signals of kInterface, each with string arguments only.
inline constexpr const char* kSignalProfileInstalled = "ProfileInstalled";              // uuid
inline constexpr const char* kSignalProfileRemoved = "ProfileRemoved";                  // uuid
inline constexpr const char* kSignalPayloadStatusChanged = "PayloadStatusChanged";      // profile, payload, state
inline constexpr const char* kSignalEnrollmentStateChanged = "EnrollmentStateChanged";  // state file's word
inline constexpr const char* kSignalProfileExpired = "ProfileExpired";                  // uuid
inline constexpr const char* kSignalNames[] = {kSignalProfileInstalled, kSignalProfileRemoved,
                                               kSignalPayloadStatusChanged, kSignalEnrollmentStateChanged,
                                               kSignalProfileExpired};

}  // namespace nimbalos::profile
