#pragma once
// Recognises CMS signed-data envelopes around profile documents, extracts the
// YAML they carry and judges how far their signer can be trusted.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nimbalos::profile {

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kProfileCaFile = "/etc/nimbalprofiled/profile_ca.pem";
// Where certificate payloads put the CAs they install. A profile must not
// make its own signer trusted, so none of these counts as a signing anchor,
// whichever bundle it reaches.
inline constexpr const char* kProfileInstalledCaDir = "/usr/local/share/ca-certificates/nimbalos";

class SignatureVerifier {
public:
    enum TrustLevel : int32_t { UNSIGNED = 0, UNVERIFIED = 1, TRUSTED = 2 };
    enum class VerifyResult : int32_t { TRUSTED = 0, UNVERIFIED = 1, INVALID = 2 };

    // The daemon always uses the fixed trust files; tests name their own.
    explicit SignatureVerifier(std::string systemBundle = kSystemCaBundle, std::string profileCa = kProfileCaFile,
                               std::string installedCaDir = kProfileInstalledCaDir);
    ~SignatureVerifier();
    SignatureVerifier(const SignatureVerifier&) = delete;
    SignatureVerifier& operator=(const SignatureVerifier&) = delete;

    bool isCmsWrapped(const std::vector<uint8_t>& data) const;
    // Judges by the trust files as they are at the time of the call.
    VerifyResult verify(const std::vector<uint8_t>& cmsData, std::vector<uint8_t>& outPayload) const;

private:
    class TrustStore;
    // Kept between calls and built again only when a trust file changed;
    // what it holds is a cache, so verify stays const.
    const std::unique_ptr<TrustStore> mTrust;
};

}  // namespace nimbalos::profile
