#pragma once
// Profile-signing CAs with an S/MIME signer each, for tests that need real CMS
// envelopes: the one the shipped examples/signing scripts made for this build
// (the administrator's profile CA), or another one made in a temporary folder.
#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace nimbalos::test {

class TestPki {
public:
    // The CA and signer examples/signing/make-profile-ca.sh made for this build.
    TestPki();
    // A CA named `caName` (not the profile CA) with a signer it issued.
    explicit TestPki(const std::string& caName);
    bool ok() const { return mOk; }
    // PEM of the CA certificate: what /etc/nimbalprofiled/profile_ca.pem holds.
    std::string caFile() const { return mSignerDir + "/profile-ca.pem"; }
    // An attached DER envelope around `document`, signed by the CA's signer.
    std::vector<uint8_t> sign(const std::string& document) const;

private:
    TempDir mDir;
    std::string mSignerDir;
    bool mOk = false;
};

// An attached DER envelope around `document`, made by examples/signing/
// sign-profile.sh in `signerDir` (which holds signer.pem and signer.key);
// `scratchDir` takes the files in between. Empty when signing fails.
std::vector<uint8_t> signWithShippedScript(const std::string& signerDir, const std::string& scratchDir,
                                           const std::string& document);

}  // namespace nimbalos::test
