#pragma once
// Recognises CMS signed-data envelopes around profile documents, extracts the
// YAML they carry and judges how far their signer can be trusted.
#include <cstdint>
#include <string>
#include <vector>

namespace nimbalos::profile {

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kProfileCaFile = "/etc/nimbalprofiled/profile_ca.pem";

class SignatureVerifier {
public:
    enum TrustLevel : int32_t { UNSIGNED = 0, UNVERIFIED = 1, TRUSTED = 2 };
    enum class VerifyResult : int32_t { TRUSTED = 0, UNVERIFIED = 1, INVALID = 2 };

    // The daemon always uses the fixed trust files; tests name their own.
    explicit SignatureVerifier(std::string systemBundle = kSystemCaBundle,
                               std::string profileCa = kProfileCaFile);

    bool isCmsWrapped(const std::vector<uint8_t>& data) const;
    VerifyResult verify(const std::vector<uint8_t>& cmsData, std::vector<uint8_t>& outPayload) const;

private:
    std::string mSystemBundle;
    std::string mProfileCa;
};

}  // namespace nimbalos::profile
