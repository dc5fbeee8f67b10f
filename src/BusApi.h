#pragma once
// The daemon's bus API as its clients address it: the well-known name, the
// object, the interface and the names of its errors.
namespace nimbalos::profile {

inline constexpr const char* kServiceName = "quabe.nimbalos.ProfileService";
inline constexpr const char* kObjectPath = "/quabe/nimbalos/ProfileService";
inline constexpr const char* kInterface = "quabe.nimbalos.IProfileService";

inline constexpr const char* kVerifyProfiles = "VerifyProfiles";
inline constexpr const char* kProfileExpired = "ProfileExpired";

inline constexpr const char* kErrNotFound = "quabe.nimbalos.Error.NotFound";
inline constexpr const char* kErrSignature = "quabe.nimbalos.Error.Signature";
inline constexpr const char* kErrParse = "quabe.nimbalos.Error.Parse";
inline constexpr const char* kErrLocked = "quabe.nimbalos.Error.Locked";
inline constexpr const char* kErrWrongPassword = "quabe.nimbalos.Error.WrongPassword";
inline constexpr const char* kErrSigningRequired = "quabe.nimbalos.Error.SigningRequired";

}  // namespace nimbalos::profile
