#include "payloads/ProxyDnsHandlers.h"

#include "payloads/Dconf.h"
#include "payloads/LiveState.h"
#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "base/Command.h"
#include "base/Files.h"

namespace nimbalos::profile {
namespace {

const char kProfileScript[] = "/etc/profile.d/nimbalos-proxy.sh";
const char kAptProxyFile[] = "/etc/apt/apt.conf.d/99-nimbalos-proxy";
const char kNmConfDir[] = "/etc/NetworkManager/conf.d";
const char kNmProxyFile[] = "/etc/NetworkManager/conf.d/nimbalos-proxy.conf";
const std::vector<std::string> kNmReload = {"nmcli", "general", "reload"};
// Services and user sessions started by systemd read no login-shell file:
// the managers hand these variables to everything they start.
const char kSystemConfDir[] = "/etc/systemd/system.conf.d";
const char kSystemProxyFile[] = "/etc/systemd/system.conf.d/nimbalos-proxy.conf";
const char kUserConfDir[] = "/etc/systemd/user.conf.d";
const char kUserProxyFile[] = "/etc/systemd/user.conf.d/nimbalos-proxy.conf";
const std::vector<std::string> kReloadManagers = {"systemctl", "daemon-reload"};
// Running user managers re-read their configuration on SIGHUP; with no user
// logged in there is none, which is no failure.
const std::vector<std::string> kReloadUserManagers = {"systemctl", "kill", "--kill-who=main", "--signal=HUP",
                                                      "user@*.service"};
const char kGnomeProxyName[] = "00-nimbalos-proxy";
const char kNoProxy[] = "localhost,127.0.0.1,::1";
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};

const char kResolvedDir[] = "/etc/systemd/resolved.conf.d";
const char kResolvedFile[] = "/etc/systemd/resolved.conf.d/nimbalos-dns.conf";
const std::vector<std::string> kRestartResolved = {"systemctl", "restart", "systemd-resolved"};
// Where systemd finds the resolver's unit: the package's folder, or an
// administrator's own unit.
const char* const kResolvedUnits[] = {"/lib/systemd/system/systemd-resolved.service",
                                      "/usr/lib/systemd/system/systemd-resolved.service",
                                      "/etc/systemd/system/systemd-resolved.service"};

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string percentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

namespace {

// Host names, IPv4 and bracketed IPv6 addresses with a zone, port numbers.
bool fitsAuthority(const std::string& text) {
    for (unsigned char c : text)
        if (!isUnreserved(c) && c != ':' && c != '[' && c != ']' && c != '%') return false;
    return true;
}

// GNOME's port keys are numbers: any other text would stop the database
// from compiling, so such a port is left to GNOME's default.
bool portNumber(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    return toInt(text, port) && port <= 65535;
}

std::string gnomeServer(const char* scheme, const ProxySettings& p) {
    std::string out = std::string("\n[system/proxy/") + scheme + "]\nhost=" + dconfString(p.host) + "\n";
    int port = 0;
    if (portNumber(p.port, port)) out += "port=" + std::to_string(port) + "\n";
    return out;
}

bool resolvedInstalled() {
    for (const char* unit : kResolvedUnits)
        if (fileExists(unit)) return true;
    return false;
}

// The NetworkManager file is written where NetworkManager is installed; it
// is not what makes the proxy take effect, so it decides nothing.
void writeNetworkManagerConf(const ProxySettings& proxy, mode_t mode) {
    if (!fileExists(kNmConfDir)) return;
    if (writeFile(kNmProxyFile, renderProxyNetworkManagerConf(proxy), mode)) probeCmd(kNmReload);
}

// The files that hand a manual proxy's URL to programs; an automatic proxy
// has no URL for them, so they go when it replaces a manual one.
bool removeUrlFiles() {
    bool ok = removeFile(kAptProxyFile);
    ok = removeFile(kProfileScript) && ok;
    ok = removeFile(kSystemProxyFile) && ok;
    ok = removeFile(kUserProxyFile) && ok;
    removeDirIfEmpty(kSystemConfDir);
    removeDirIfEmpty(kUserConfDir);
    return ok;
}

bool reloadManagers() {
    const bool ok = runCmd(kReloadManagers);
    probeCmd(kReloadUserManagers);
    return ok;
}

bool applyManual(const ProxySettings& proxy) {
    // Files read only by root keep the credentials to root; the login-shell
    // file and the user managers' drop-in are read by every user.
    const mode_t secretMode = proxy.credentials ? 0600 : 0644;
    const std::string managerConf = renderProxyManagerConf(proxy.url);
    bool ok = writeFile(kProfileScript, renderProxyProfileScript(proxy.url), 0644);
    ok = writeFile(kAptProxyFile, renderProxyAptConf(proxy.url), secretMode) && ok;
    writeNetworkManagerConf(proxy, secretMode);
    ok = makeDirs(kSystemConfDir, 0755) && writeFile(kSystemProxyFile, managerConf, secretMode) && ok;
    ok = makeDirs(kUserConfDir, 0755) && writeFile(kUserProxyFile, managerConf, 0644) && ok;
    ok = reloadManagers() && ok;
    return dconfInstall(kGnomeProxyName, renderProxyDconfKeyfile(proxy), "") && ok;
}

bool applyAutomatic(const ProxySettings& proxy) {
    writeNetworkManagerConf(proxy, 0644);
    bool ok = removeUrlFiles();
    ok = reloadManagers() && ok;
    return dconfInstall(kGnomeProxyName, renderProxyDconfKeyfile(proxy), "") && ok;
}

}  // namespace

bool readProxy(const Value& payload, ProxySettings& out) {
    const Value& block = mapOf(payload, "proxy");
    ProxySettings p;
    p.manual = scalarOf(block, "type") == "manual";
    if (p.manual) {
        p.host = scalarOf(block, "host");
        p.port = scalarOf(block, "port");
        const std::string user = scalarOf(block, "username");
        if (!fitsAuthority(p.host) || !fitsAuthority(p.port)) return false;
        p.credentials = !user.empty();
        p.url = "http://";
        if (p.credentials) p.url += percentEncode(user) + ":" + percentEncode(scalarOf(block, "password")) + "@";
        p.url += p.host + ":" + p.port;
    } else {
        p.pacUrl = scalarOf(block, "pac-url");
        if (!fitsConfigLine(p.pacUrl)) return false;
    }
    out = std::move(p);
    return true;
}

std::string readDnsServer(const Value& payload) { return scalarOf(mapOf(payload, "config"), "ServerURL"); }

std::string renderProxyProfileScript(const std::string& url) {
    const std::string word = shellQuote(url);
    std::string out = "# NimbalOS managed proxy\n";
    for (const char* name : kProxyVariables) out += std::string("export ") + name + "=" + word + "\n";
    return out + "export no_proxy=" + kNoProxy + "\n";
}

std::string renderProxyManagerConf(const std::string& url) {
    // The URL holds no quote, backslash or blank (readProxySettings), so
    // each assignment is one double-quoted word.
    std::string out = "# NimbalOS managed proxy\n[Manager]\nDefaultEnvironment=";
    for (const char* name : kProxyVariables) out += std::string("\"") + name + "=" + url + "\" ";
    return out + "\"no_proxy=" + kNoProxy + "\"\n";
}

std::string renderProxyAptConf(const std::string& url) {
    return "// NimbalOS managed\n"
           "Acquire::http::Proxy \"" +
           url +
           "\";\n"
           "Acquire::https::Proxy \"" +
           url + "\";\n";
}

std::string renderProxyNetworkManagerConf(const ProxySettings& p) {
    if (!p.manual) return "[main]\nproxy=auto\nproxy-url=" + p.pacUrl + "\n";
    return "[connectivity]\n\n[global-dns-domain-*]\n\n[main]\nproxy=http\nproxy-url=" + p.url + "\n";
}

std::string renderProxyDconfKeyfile(const ProxySettings& p) {
    // Credentials stay out: the compiled database is readable by every user.
    if (!p.manual) return "[system/proxy]\nmode='auto'\nautoconfig-url=" + dconfString(p.pacUrl) + "\n";
    return "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '127.0.0.0/8', '::1']\n" +
           gnomeServer("http", p) + gnomeServer("https", p);
}

std::string renderResolvedConf(const std::string& server) {
    std::string out = "[Resolve]\n";
    if (!server.empty()) out += "DNS=" + server + "\n";
    out += "DNSStubListener=yes\nDNSSEC=allow-downgrade\nDNSOverTLS=opportunistic\n";
    return out;
}

bool ProxyHandler::apply(const ParsedPayload& payload) {
    if (!has(payload.tree, "proxy")) return true;
    ProxySettings proxy;
    if (!readProxy(payload.tree, proxy))
        return failStep(LOG_ERR, "[ProxyHandler] refused: the proxy address holds a character that cannot stand in it");
    bool ok = true;
    if (proxy.manual)
        ok = applyManual(proxy);
    else if (!proxy.pacUrl.empty())
        ok = applyAutomatic(proxy);
    logMsg(LOG_INFO, "[ProxyHandler] applied global proxy");
    return ok || failStep(LOG_ERR, "[ProxyHandler] the proxy did not reach every program that reads it");
}

bool ProxyHandler::revert(const ParsedPayload&) {
    bool ok = removeUrlFiles();
    ok = removeFile(kNmProxyFile) && ok;
    probeCmd(kNmReload);
    ok = reloadManagers() && ok;
    return dconfRemove(kGnomeProxyName) && ok;
}

bool DnsProxyHandler::apply(const ParsedPayload& payload) {
    if (!has(payload.tree, "config")) return true;
    const std::string server = readDnsServer(payload.tree);
    if (!fitsConfigLine(server))
        return failStep(LOG_ERR, "[DnsProxyHandler] refused: the server holds a control character or a backslash");
    if (!resolvedInstalled())
        return failStep(
            LOG_ERR,
            "[DnsProxyHandler] refused: no resolver reads the DNS settings; install the systemd-resolved package");
    const bool written = makeDirs(kResolvedDir, 0755) && writeFile(kResolvedFile, renderResolvedConf(server), 0644);
    if (!written || !runCmd(kRestartResolved))
        return failStep(LOG_ERR, "[DnsProxyHandler] systemd-resolved did not take the DNS config");
    logMsg(LOG_INFO, "[DnsProxyHandler] applied DNS config");
    return true;
}

bool DnsProxyHandler::revert(const ParsedPayload&) {
    if (!removeFile(kResolvedFile)) return false;
    removeDirIfEmpty(kResolvedDir);
    return !resolvedInstalled() || runCmd(kRestartResolved);
}

bool ProxyHandler::verify(const ParsedPayload& payload, std::string& reason) {
    ProxySettings proxy;
    if (!has(payload.tree, "proxy") || !readProxy(payload.tree, proxy)) return true;
    // Only a manual or automatic proxy has its keyfile in the database.
    return (!proxy.manual && proxy.pacUrl.empty()) || dconfCompiled(kGnomeProxyName, reason);
}

}  // namespace nimbalos::profile
