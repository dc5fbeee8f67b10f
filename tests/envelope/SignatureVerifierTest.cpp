#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "RootPath.h"
#include "SignatureVerifier.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using nimbalos::test::LogCapture;
using nimbalos::test::readText;
using nimbalos::test::TempDir;
using Result = SignatureVerifier::VerifyResult;

namespace {

const char kProfile[] = "id: com.example.signed\nuuid: 0f7c9a1e-5b2d-4c11-9e3a-signed\n";

// A throw-away CA, signers issued by it (one fit for S/MIME signing, one for
// TLS servers only), a second CA with a signer of its own and an
// intermediate CA with one, a self-signed signer, and envelopes they made,
// all made by the openssl command in a fresh folder.
const char kMakeFixtures[] = R"(set -e
q() { "$@" >/dev/null 2>&1; }
key() { echo "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key"; }
ca() {
  q openssl req -x509 $(key $1) -out $1.pem -days 2 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
ca ca "Test Profile CA"
ca ca2 "Another CA"
leaf() {
  q openssl req -new $(key $1) -out $1.csr -subj "/CN=$1"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\n' "$2" > $1.ext
  q openssl x509 -req -in $1.csr -CA ${3:-ca}.pem -CAkey ${3:-ca}.key -CAcreateserial -days 2 -extfile $1.ext -out $1.pem
}
leaf signer emailProtection
leaf server serverAuth
leaf signer2 emailProtection ca2
q openssl req -new $(key mid) -out mid.csr -subj "/CN=Intermediate CA"
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > mid.ext
q openssl x509 -req -in mid.csr -CA ca2.pem -CAkey ca2.key -CAcreateserial -days 2 -extfile mid.ext -out mid.pem
leaf signer3 emailProtection mid
q openssl req -x509 $(key self) -out self.pem -days 2 -subj "/CN=self" -addext "extendedKeyUsage=emailProtection"
sign() { q openssl cms -sign -binary -md sha256 -outform DER -in profile.yml -signer $2.pem -inkey $2.key -out $1.der $3; }
sign trusted signer -nodetach
sign trusted2 signer2 -nodetach
sign chained signer3 -nodetach
sign chainedmid signer3 "-nodetach -certfile mid.pem"
sign server server -nodetach
sign self self -nodetach
sign detached signer ""
sign nocerts signer "-nodetach -nocerts"
echo 'not a certificate' > garbage.pem
cat ca.pem ca2.pem > both.pem
cat ca2.pem mid.pem > ca2mid.pem
mkdir installed
rm -f *.key
)";

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string testName(const std::string& name) {
    std::string out;
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

class Envelopes {
public:
    Envelopes() {
        nimbalos::test::writeText(at("profile.yml"), kProfile);
        ok = nimbalos::test::shell("cd '" + mDir.path() + "' && bash -c '" + escape(kMakeFixtures) + "'") == 0;
    }
    std::string at(const std::string& name) const { return mDir.path() + "/" + name; }
    std::vector<uint8_t> der(const std::string& name) const { return bytes(readText(at(name + ".der"))); }
    bool ok = false;

private:
    static std::string escape(const std::string& script) {
        std::string out;
        for (const char c : script) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    }
    TempDir mDir;
};

std::vector<uint8_t> tampered(const std::vector<uint8_t>& envelope) {
    std::vector<uint8_t> der = envelope;
    const std::string needle = "signed\n";
    auto it = std::search(der.begin(), der.end(), needle.begin(), needle.end());
    if (it != der.end()) *it = 'S';
    return der;
}

std::vector<uint8_t> truncated(const std::vector<uint8_t>& der) {
    return {der.begin(), der.begin() + static_cast<long>(der.size() / 2)};
}

// The shape test passes, the rest is noise.
std::vector<uint8_t> junkAfterOid(const std::vector<uint8_t>&) {
    std::vector<uint8_t> out = {0x30, 0x82, 0x01, 0x00, 0x06, 0x09, 0x2A, 0x86,
                                0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::mt19937 rng(7);
    for (int i = 0; i < 256; ++i) out.push_back(static_cast<uint8_t>(rng()));
    return out;
}

std::vector<uint8_t> asIs(const std::vector<uint8_t>& der) { return der; }

struct EnvelopeCase {
    const char* name;
    const char* envelope;
    std::vector<uint8_t> (*mangle)(const std::vector<uint8_t>&);
    // Trust files inside the fixture folder; "" names a file that is absent.
    const char* bundle;
    const char* profileCa;
    // A file that a certificate payload installed; "" for none.
    const char* installed;
    Result want;
    // A line that must be logged; nullptr: nothing may be logged.
    const char* line;
};

const char kParseFailed[] = "nimbalprofiled: failed to parse CMS envelope";
const char kVerifyLine[] = "nimbalprofiled: CMS verify: error:";

const EnvelopeCase kEnvelopeCases[] = {
    {"signer issued by the profile CA", "trusted", asIs, "", "ca.pem", "", Result::TRUSTED, nullptr},
    {"signer issued by a CA of the system bundle", "trusted", asIs, "ca.pem", "", "", Result::TRUSTED, nullptr},
    {"profile CA file absent", "trusted", asIs, "", "", "", Result::UNVERIFIED, nullptr},
    {"profile CA file unreadable as PEM", "trusted", asIs, "", "garbage.pem", "", Result::UNVERIFIED, nullptr},
    {"signer without emailProtection", "server", asIs, "", "ca.pem", "", Result::UNVERIFIED, nullptr},
    {"self-signed signer", "self", asIs, "", "ca.pem", "", Result::UNVERIFIED, nullptr},
    {"self-signed signer in the store", "self", asIs, "", "self.pem", "", Result::TRUSTED, nullptr},
    {"detached signature", "detached", asIs, "", "ca.pem", "", Result::INVALID, kVerifyLine},
    {"signer certificate left out", "nocerts", asIs, "", "ca.pem", "", Result::INVALID, kVerifyLine},
    {"tampered content", "trusted", tampered, "", "ca.pem", "", Result::INVALID, kVerifyLine},
    {"truncated DER", "trusted", truncated, "", "ca.pem", "", Result::INVALID, kParseFailed},
    {"random bytes after the OID", "trusted", junkAfterOid, "", "ca.pem", "", Result::INVALID, kParseFailed},
    {"CA a profile installed, in the bundle", "trusted", asIs, "ca.pem", "", "ca.pem", Result::UNVERIFIED, nullptr},
    {"CA a profile installed, also the profile CA", "trusted", asIs, "ca.pem", "ca.pem", "ca.pem", Result::TRUSTED,
     nullptr},
    {"bundle CA beside one a profile installed", "trusted", asIs, "both.pem", "", "ca2.pem", Result::TRUSTED, nullptr},
    {"profile-installed CA beside other bundle CAs", "trusted2", asIs, "both.pem", "", "ca2.pem", Result::UNVERIFIED,
     nullptr},
    {"chain through an intermediate of the bundle", "chained", asIs, "ca2mid.pem", "", "", Result::TRUSTED, nullptr},
    {"intermediate carried in the envelope", "chainedmid", asIs, "ca2.pem", "", "", Result::TRUSTED, nullptr},
    {"intermediate without its root", "chained", asIs, "mid.pem", "", "", Result::UNVERIFIED, nullptr},
    {"root of the chain installed by a profile", "chained", asIs, "ca2mid.pem", "", "ca2.pem", Result::UNVERIFIED,
     nullptr},
    {"profile-installed file holding several CAs", "trusted2", asIs, "both.pem", "", "both.pem", Result::UNVERIFIED,
     nullptr},
};

class EnvelopeVerification : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeVerification, GivesItsVerdict) {
    const EnvelopeCase& c = GetParam();
    Envelopes fx;
    ASSERT_TRUE(fx.ok);
    const auto named = [&](const char* file) { return fx.at(*file ? file : "absent.pem"); };
    if (*c.installed) {
        ASSERT_EQ(nimbalos::test::shell("cp '" + fx.at(c.installed) + "' '" + fx.at("installed/0f7c9a1e.crt") + "'"),
                  0);
    }
    const SignatureVerifier verifier(named(c.bundle), named(c.profileCa), fx.at("installed"));
    const std::vector<uint8_t> envelope = c.mangle(fx.der(c.envelope));
    ASSERT_TRUE(verifier.isCmsWrapped(envelope));

    const std::vector<uint8_t> untouched = bytes("left as it was");
    std::vector<uint8_t> out = untouched;
    LogCapture log;
    EXPECT_EQ(verifier.verify(envelope, out), c.want);
    if (c.want == Result::INVALID) {
        EXPECT_EQ(out, untouched);
    } else {
        EXPECT_EQ(out, bytes(kProfile));
    }
    if (c.line == nullptr) {
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
        EXPECT_FALSE(log.lines().empty());
        for (const auto& [priority, line] : log.lines()) {
            EXPECT_EQ(priority, LOG_ERR);
            EXPECT_EQ(line.rfind(c.line, 0), 0u) << log.dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, EnvelopeVerification, ::testing::ValuesIn(kEnvelopeCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST(SignatureVerifier, DefaultTrustFilesAreReadThroughTheRootAtEveryCall) {
    Envelopes fx;
    ASSERT_TRUE(fx.ok);
    nimbalos::test::TempRoot root;
    ASSERT_EQ(nimbalos::test::shell("mkdir -p '" + root.at("/etc/nimbalprofiled") + "' && cp '" + fx.at("ca.pem") +
                                    "' '" + root.at("/etc/nimbalprofiled/profile_ca.pem") + "'"),
              0);
    const SignatureVerifier verifier;
    std::vector<uint8_t> out;
    EXPECT_EQ(verifier.verify(fx.der("trusted"), out), Result::TRUSTED);
    EXPECT_EQ(out, bytes(kProfile));

    ASSERT_EQ(std::remove(root.at("/etc/nimbalprofiled/profile_ca.pem").c_str()), 0);
    LogCapture log;
    out.clear();
    EXPECT_EQ(verifier.verify(fx.der("trusted"), out), Result::UNVERIFIED);
    EXPECT_EQ(out, bytes(kProfile));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(SignatureVerifier, LogsOnlyTheErrorsOfItsOwnCall) {
    Envelopes fx;
    ASSERT_TRUE(fx.ok);
    const SignatureVerifier verifier(fx.at("absent.pem"), fx.at("ca.pem"));
    std::vector<uint8_t> out;
    EXPECT_EQ(verifier.verify(truncated(fx.der("trusted")), out), Result::INVALID);
    EXPECT_EQ(verifier.verify(fx.der("server"), out), Result::UNVERIFIED);
    LogCapture log;
    EXPECT_EQ(verifier.verify(fx.der("trusted"), out), Result::TRUSTED);
    EXPECT_EQ(verifier.verify(fx.der("server"), out), Result::UNVERIFIED);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A change to a trust file between two calls, made right after the first
// call or once the files have been left alone long enough for the verifier
// to keep its store: the second call judges by the files as they are then.
struct ChangeCase {
    const char* name;
    // Shell lines run in the fixture folder before the first and before the
    // second call; the trust files are bundle.pem, profile_ca.pem and the
    // folder installed/.
    const char* setup;
    const char* change;
    Result before;
    Result after;
};

const ChangeCase kChangeCases[] = {
    {"profile CA rewritten in place", "cp ca.pem profile_ca.pem", "cat ca2.pem > profile_ca.pem", Result::TRUSTED,
     Result::UNVERIFIED},
    {"profile CA replaced by a rename", "cp ca2.pem profile_ca.pem", "cp ca.pem new.pem && mv new.pem profile_ca.pem",
     Result::UNVERIFIED, Result::TRUSTED},
    {"profile CA removed", "cp ca.pem profile_ca.pem", "rm profile_ca.pem", Result::TRUSTED, Result::UNVERIFIED},
    {"profile CA put in place", "", "cp ca.pem profile_ca.pem", Result::UNVERIFIED, Result::TRUSTED},
    {"bundle rewritten in place", "cp ca2.pem bundle.pem", "cat both.pem > bundle.pem", Result::UNVERIFIED,
     Result::TRUSTED},
    {"a profile installs the bundle's CA", "cp ca.pem bundle.pem", "cp ca.pem installed/p1.crt", Result::TRUSTED,
     Result::UNVERIFIED},
    {"a profile installs it into a subfolder", "cp ca.pem bundle.pem && mkdir installed/p1",
     "cp ca.pem installed/p1/c1.crt", Result::TRUSTED, Result::UNVERIFIED},
    {"the installed CA is removed", "cp ca.pem bundle.pem && cp ca.pem installed/p1.crt", "rm installed/p1.crt",
     Result::UNVERIFIED, Result::TRUSTED},
    {"the installed CA file is rewritten in place", "cp ca.pem bundle.pem && cp ca.pem installed/p1.crt",
     "cat ca2.pem > installed/p1.crt", Result::UNVERIFIED, Result::TRUSTED},
    {"the installed folder appears", "cp ca.pem bundle.pem && rmdir installed",
     "mkdir installed && cp ca.pem installed/p1.crt", Result::TRUSTED, Result::UNVERIFIED},
};

class TrustFileChange : public ::testing::TestWithParam<std::tuple<ChangeCase, bool>> {};

TEST_P(TrustFileChange, TheNextCallJudgesByTheFilesAsTheyAreThen) {
    const auto& [c, settled] = GetParam();
    Envelopes fx;
    ASSERT_TRUE(fx.ok);
    const auto run = [&](const char* lines) { return nimbalos::test::shell("cd '" + fx.at("") + "' && " + lines); };
    if (*c.setup) {
        ASSERT_EQ(run(c.setup), 0);
    }
    // A verifier keeps no store made from files changed within the last second.
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const SignatureVerifier verifier(fx.at("bundle.pem"), fx.at("profile_ca.pem"), fx.at("installed"));
    std::vector<uint8_t> out;
    EXPECT_EQ(verifier.verify(fx.der("trusted"), out), c.before);
    EXPECT_EQ(verifier.verify(fx.der("trusted"), out), c.before);
    ASSERT_EQ(run(c.change), 0);
    EXPECT_EQ(verifier.verify(fx.der("trusted"), out), c.after);
    EXPECT_EQ(verifier.verify(fx.der("trusted"), out), c.after);
}

INSTANTIATE_TEST_SUITE_P(, TrustFileChange, ::testing::Combine(::testing::ValuesIn(kChangeCases), ::testing::Bool()),
                         [](const auto& info) {
                             return testName(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_once_settled" : "_right_away");
                         });

TEST(SignatureVerifier, EmptyInputIsNoEnvelope) {
    const SignatureVerifier verifier;
    std::vector<uint8_t> out = bytes("x");
    LogCapture log;
    EXPECT_EQ(verifier.verify({}, out), Result::INVALID);
    EXPECT_EQ(out, bytes("x"));
    EXPECT_TRUE(log.contains(kParseFailed, LOG_ERR));
}

// ---- the shape test ----

std::vector<uint8_t> oidAt(size_t offset, size_t size) {
    static const uint8_t kOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::vector<uint8_t> data(size, 0x00);
    data[0] = 0x30;
    for (size_t i = 0; i < sizeof kOid && offset + i < size; ++i) data[offset + i] = kOid[i];
    return data;
}

struct ShapeCase {
    const char* name;
    std::vector<uint8_t> data;
    bool want;
};

const ShapeCase kShapeCases[] = {
    {"usual position", oidAt(4, 64), true},
    {"short length form", oidAt(2, 64), true},
    {"before the search start", oidAt(1, 64), false},
    {"last byte is the 32nd", oidAt(21, 64), true},
    {"last byte is the 33rd", oidAt(22, 64), false},
    {"shortest envelope", oidAt(2, 13), true},
    {"12 bytes", oidAt(1, 12), false},
    {"12 bytes with the OID cut", oidAt(2, 12), false},
    {"not a SEQUENCE",
     [] {
         auto d = oidAt(4, 64);
         d[0] = 0x31;
         return d;
     }(),
     false},
    {"plain YAML", bytes("id: p\nuuid: u\npayloads: []\n"), false},
    {"PEM armour",
     bytes("-----BEGIN CMS-----\nMIIDbwYJKoZIhvcNAQcCoIIDYDCCA1wCAQExDTALBglghkgBZQMEAgEw\n-----END CMS-----\n"),
     false},
    {"empty", {}, false},
};

class EnvelopeShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(EnvelopeShape, IsRecognisedOnlyInTheFirst32Bytes) {
    EXPECT_EQ(SignatureVerifier().isCmsWrapped(GetParam().data), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(, EnvelopeShape, ::testing::ValuesIn(kShapeCases),
                         [](const auto& info) { return testName(info.param.name); });

}  // namespace
