#pragma once
// The enrollment server of the sandbox tests: tests/zte/zte_test_server.py on
// loopback, reached as https://zte.nimbal.test:PORT with a throw-away CA that
// is installed into the sandbox's system CA bundle (never outside a sandbox).
#include <string>
#include <vector>

#include "DaemonHarness.h"
#include "TestSupport.h"

namespace nimbalos::test {

inline constexpr const char* kZteHost = "zte.nimbal.test";
// Resolves to the same server, but its certificate does not name it.
inline constexpr const char* kZteWrongHost = "other.nimbal.test";

// How much of an enrollment attempt may pass before its first request
// arrives (loading libcurl, the TLS handshake; slowest under the sanitizers):
// gaps between arrivals measure the daemon's spacing less this.
inline constexpr double kFirstRequestSetUp = 1.0;

struct ServerRequest {
    int number = 0;
    std::string method;
    std::string path;
    // When it arrived, in seconds of CLOCK_MONOTONIC (std::chrono::steady_clock).
    double arrived = 0;
};

class ZteTestServer {
public:
    // `trusted`: a certificate of the installed test CA; otherwise one that
    // no CA of the bundle vouches for.
    explicit ZteTestServer(bool trusted = true);
    ZteTestServer(const ZteTestServer&) = delete;
    ZteTestServer& operator=(const ZteTestServer&) = delete;

    bool ok() const { return mPort > 0; }
    std::string base(const std::string& host = kZteHost) const;
    // The answers by request path (see the script's description).
    void setScenario(const std::string& json) const;
    void putFile(const std::string& name, const std::string& bytes) const;

    // Requests since the last mark().
    std::vector<ServerRequest> requests() const;
    std::string headers(const ServerRequest& r) const;
    std::string body(const ServerRequest& r) const;
    void mark();

private:
    TempDir mDir;
    DaemonHarness mProcess;
    int mPort = 0;
    size_t mMark = 0;
};

}  // namespace nimbalos::test
