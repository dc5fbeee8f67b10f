/*
 * Runs the Python HTTPS server of the enrollment tests and exchanges files with it in a directory
 * of its own. The constructor makes the certificates if needed, starts the process and reads the
 * port from a file. After that setScenario() and putFile() write what the server is to serve,
 * while requests(), headers() and body() read back what it has recorded.
 */
#include "ZteTestServer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "SandboxLog.h"

namespace nimbalos::test {
namespace {

// A CA, a server certificate it signs and a self-signed one, all for kZteHost.
const char kMakeCerts[] =
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
    "-subj '/CN=Nimbal ZTE Test CA' -addext basicConstraints=critical,CA:TRUE "
    "-addext keyUsage=critical,keyCertSign,cRLSign && "
    "printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\nextendedKeyUsage=serverAuth\\n"
    "subjectAltName=DNS:zte.nimbal.test\\n' > server.ext && "
    "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout trusted.key -out trusted.csr "
    "-subj '/CN=zte.nimbal.test' && "
    "openssl x509 -req -in trusted.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
    "-out trusted.pem && "
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout untrusted.key "
    "-out untrusted.pem -days 2 -subj '/CN=zte.nimbal.test' -addext subjectAltName=DNS:zte.nimbal.test";

// Makes the certificates once per process and trusts the CA system-wide,
// which inside the sandbox means its private /etc overlay.
const std::string& certDir() {
    static TempDir dir;
    // Runs once, and a failure is remembered as well, so later servers do not try again. The order
    // counts: the CA must exist before it is installed.
    static const bool made = [] {
        // Outside the sandbox nothing is done, because the steps below change the trusted CAs and
        // /etc/hosts of the system they run on.
        if (sandboxDir().empty()) return false;
        const std::string d = dir.path();
        return shell("cd '" + d + "' && (" + kMakeCerts + ") >/dev/null 2>&1") == 0 &&
               shell("mkdir -p '" + d + "/nohooks' && cp '" + d +
                     "/ca.pem' /usr/local/share/ca-certificates/nimbal-zte-test-ca.crt && "
                     "update-ca-certificates --hooksdir '" +
                     d + "/nohooks' >/dev/null 2>&1") == 0 &&
               shell(std::string("printf '127.0.0.1 ") + kZteHost + "\\n127.0.0.1 " + kZteWrongHost +
                     "\\n' >> /etc/hosts") == 0;
    }();
    // Static because a reference to it is returned. An empty path tells the constructor that there
    // are no certificates.
    static const std::string none;
    return made ? dir.path() : none;
}

std::vector<std::string> serverArgv(const std::string& dir, bool trusted) {
    const std::string certs = certDir();
    const std::string name = trusted ? "trusted" : "untrusted";
    return {"/usr/bin/python3", sourceDir() + "/tests/zte/zte_test_server.py", certs + "/" + name + ".pem",
            certs + "/" + name + ".key", dir};
}

}  // namespace

// The server's arguments contain mDir's path, so mDir has to be initialised before mProcess. On
// failure the constructor returns early without reading a port; callers check ok().
ZteTestServer::ZteTestServer(bool trusted) : mProcess(serverArgv(mDir.path(), trusted)) {
    if (certDir().empty() || !mProcess.start()) return;
    const std::string port = readText(mDir.path() + "/port");
    mPort = std::atoi(port.c_str());
}

std::string ZteTestServer::base(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(mPort);
}

void ZteTestServer::setScenario(const std::string& json) const {
    // Renamed into place, so the server never reads half a file.
    writeText(mDir.path() + "/scenario.json.tmp", json);
    std::rename((mDir.path() + "/scenario.json.tmp").c_str(), (mDir.path() + "/scenario.json").c_str());
}

void ZteTestServer::putFile(const std::string& name, const std::string& bytes) const {
    writeText(mDir.path() + "/" + name, bytes);
}

// Reads the whole log anew on each call and skips the first mMark lines. index counts skipped
// lines too, as the mark is a position in the log.
std::vector<ServerRequest> ZteTestServer::requests() const {
    std::vector<ServerRequest> out;
    std::istringstream in(readText(mDir.path() + "/requests.log"));
    size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
        if (index < mMark) continue;
        ServerRequest r;
        std::istringstream fields(line);
        fields >> r.number >> r.method >> r.path >> r.arrived;
        out.push_back(r);
    }
    return out;
}

// Files are found by the number the server gave the request, not by its place in the returned
// vector, so a mark does not shift them.
std::string ZteTestServer::headers(const ServerRequest& r) const {
    return readText(mDir.path() + "/request-" + std::to_string(r.number) + ".headers");
}

std::string ZteTestServer::body(const ServerRequest& r) const {
    return readText(mDir.path() + "/request-" + std::to_string(r.number) + ".body");
}

// requests() returns only what came after the old mark, hence the addition: with a mark of 2 and 5
// lines logged it returns 3, and the mark becomes 5.
void ZteTestServer::mark() { mMark += requests().size(); }

}  // namespace nimbalos::test
