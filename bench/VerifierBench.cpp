// SignatureVerifier::verify of a signed typical profile against the cost of
// loading the trust store alone, which every verify call pays.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <openssl/x509_vfy.h>
#include <string>

#include "BenchDocs.h"
#include "Log.h"
#include "SignatureVerifier.h"

namespace {

struct SignedFixture {
    std::string dir;
    std::vector<uint8_t> envelope;
    bool ok = false;

    SignedFixture() {
        char templ[] = "/tmp/nimbalbench.XXXXXX";
        if (!mkdtemp(templ)) return;
        dir = templ;
        std::ofstream(dir + "/profile.yml") << nimbalos::bench::makeProfile(10);
        const std::string d = "'" + dir + "'";
        const std::string cmd =
            "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=BenchCA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign >/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj /CN=Signer >/dev/null 2>&1 && "
            "printf 'extendedKeyUsage=emailProtection\\n' > ext && "
            "openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 "
            "-extfile ext >/dev/null 2>&1 && "
            "openssl cms -sign -binary -md sha256 -nodetach -outform DER -in profile.yml -signer signer.pem "
            "-inkey signer.key -out profile.p7 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        std::ifstream in(dir + "/profile.p7", std::ios::binary);
        envelope.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ok = !envelope.empty();
    }
    ~SignedFixture() {
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

SignedFixture& fixture() {
    static SignedFixture f;
    return f;
}

void BM_VerifyTrustedEnvelope(benchmark::State& state) {
    nimbalos::setSyslogEnabled(false);
    SignedFixture& f = fixture();
    if (!f.ok) return state.SkipWithError("openssl could not make the fixture");
    nimbalos::profile::SignatureVerifier verifier(nimbalos::profile::kSystemCaBundle, f.dir + "/ca.pem");
    for (auto _ : state) {
        std::vector<uint8_t> out;
        if (verifier.verify(f.envelope, out) != nimbalos::profile::SignatureVerifier::VerifyResult::TRUSTED)
            state.SkipWithError("not trusted");
        benchmark::DoNotOptimize(out);
    }
}

void BM_LoadTrustStoreOnly(benchmark::State& state) {
    SignedFixture& f = fixture();
    if (!f.ok) return state.SkipWithError("openssl could not make the fixture");
    const std::string ca = f.dir + "/ca.pem";
    for (auto _ : state) {
        X509_STORE* store = X509_STORE_new();
        X509_STORE_load_file(store, nimbalos::profile::kSystemCaBundle);
        X509_STORE_load_file(store, ca.c_str());
        X509_STORE_free(store);
    }
}

}  // namespace

BENCHMARK(BM_VerifyTrustedEnvelope)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadTrustStoreOnly)->Unit(benchmark::kMicrosecond);
