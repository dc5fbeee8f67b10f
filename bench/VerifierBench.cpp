// SignatureVerifier::verify of a signed typical profile against the least a
// check can do (decoding the envelope and CMS_verify with a store made
// beforehand), and what building the store again costs after a trust file
// changed.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <thread>

#include "BenchDocs.h"
#include "Log.h"
#include "SignatureVerifier.h"

namespace {

// Times three paths over one shared signed envelope, each trusting a CA created just for the run.
// The fixture is built on first use by the openssl command line tool, and its ok flag tells each
// benchmark whether to run or report itself skipped. One benchmark goes through the project's
// verifier, one calls OpenSSL directly with a store loaded before timing starts, and one only
// loads and frees that store. All of them read the same CA file from the fixture's folder.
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
        // The steps are joined by &&, so the first failing one gives a non-zero status and ok
        // stays false. -nodetach puts the profile inside the envelope, so verification needs no
        // separate content. The emailProtection usage matters because CMS_verify by default checks
        // the signer for S/MIME signing.
        const std::string cmd =
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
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
        // The verifier builds its store again at every call while a trust
        // file is younger than a second; the daemon's files are older.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ~SignedFixture() {
        // dir is empty only when mkdtemp failed; a folder left by a failed openssl step is still
        // removed.
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

SignedFixture& fixture() {
    // Built at the first call and destroyed at exit, so key generation and the wait happen once,
    // outside the timed loops.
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

void BM_CmsVerifyPrebuiltStore(benchmark::State& state) {
    SignedFixture& f = fixture();
    if (!f.ok) return state.SkipWithError("openssl could not make the fixture");
    // Loaded before the loop, so the timings leave out reading and parsing the CA bundle.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, nimbalos::profile::kSystemCaBundle);
    X509_STORE_load_file(store, (f.dir + "/ca.pem").c_str());
    for (auto _ : state) {
        BIO* in = BIO_new_mem_buf(f.envelope.data(), static_cast<int>(f.envelope.size()));
        CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        // A failed decode gives null, and the short circuit keeps it from CMS_verify. The signer's
        // certificate and the content are both inside the envelope, hence the null arguments.
        if (!cms || CMS_verify(cms, nullptr, store, nullptr, out, 0) != 1) state.SkipWithError("not trusted");
        char* data = nullptr;
        // data points into memory owned by out, so it has to be used before BIO_free.
        benchmark::DoNotOptimize(BIO_get_mem_data(out, &data));
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
    X509_STORE_free(store);
    ERR_clear_error();
}

void BM_LoadTrustStoreOnly(benchmark::State& state) {
    SignedFixture& f = fixture();
    if (!f.ok) return state.SkipWithError("openssl could not make the fixture");
    const std::string ca = f.dir + "/ca.pem";
    for (auto _ : state) {
        // Creating and freeing the store are both inside the timed loop.
        X509_STORE* store = X509_STORE_new();
        X509_STORE_load_file(store, nimbalos::profile::kSystemCaBundle);
        X509_STORE_load_file(store, ca.c_str());
        X509_STORE_free(store);
    }
}

}  // namespace

BENCHMARK(BM_VerifyTrustedEnvelope)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CmsVerifyPrebuiltStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadTrustStoreOnly)->Unit(benchmark::kMicrosecond);
