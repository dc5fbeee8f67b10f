#include "ProxyDnsHandlers.h"

#include "Log.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {
namespace {

const char kProfileScript[] = "/etc/profile.d/nimbalos-proxy.sh";
const char kAptProxyFile[] = "/etc/apt/apt.conf.d/99-nimbalos-proxy";
const char kNmProxyFile[] = "/etc/NetworkManager/conf.d/nimbalos-proxy.conf";
const char kNmReload[] = "nmcli general reload 2>/dev/null";
const char kResolvedDir[] = "/etc/systemd/resolved.conf.d";
const char kResolvedFile[] = "/etc/systemd/resolved.conf.d/nimbalos-dns.conf";
const char kRestartResolved[] = "systemctl restart systemd-resolved 2>/dev/null";

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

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

// Host names, IPv4 and bracketed IPv6 addresses with a zone, port numbers.
bool fitsAuthority(const std::string& text) {
    for (unsigned char c : text)
        if (!isUnreserved(c) && c != ':' && c != '[' && c != ']' && c != '%') return false;
    return true;
}

}  // namespace

bool readProxySettings(const std::string& block, ProxySettings& out) {
    ProxySettings p;
    p.manual = block.find("manual") != std::string::npos;
    if (p.manual) {
        const std::string host = blockMember(block, "host");
        const std::string port = blockMember(block, "port");
        const std::string user = blockMember(block, "username");
        if (!fitsAuthority(host) || !fitsAuthority(port)) return false;
        p.credentials = !user.empty();
        p.url = "http://";
        if (p.credentials) p.url += percentEncode(user) + ":" + percentEncode(blockMember(block, "password")) + "@";
        p.url += host + ":" + port;
    } else {
        p.pacUrl = blockMember(block, "pac-url");
        if (!fitsConfigLine(p.pacUrl)) return false;
    }
    out = std::move(p);
    return true;
}

std::string renderProxyProfileScript(const std::string& url) {
    const std::string word = shellQuote(url);
    return "# NimbalOS managed proxy\n"
           "export http_proxy=" + word + "\n"
           "export https_proxy=" + word + "\n"
           "export HTTP_PROXY=" + word + "\n"
           "export HTTPS_PROXY=" + word + "\n"
           "export no_proxy=localhost,127.0.0.1,::1\n";
}

std::string renderProxyAptConf(const std::string& url) {
    return "// NimbalOS managed\n"
           "Acquire::http::Proxy \"" + url + "\";\n"
           "Acquire::https::Proxy \"" + url + "\";\n";
}

std::string renderProxyNetworkManagerConf(const ProxySettings& p) {
    if (!p.manual) return "[main]\nproxy=auto\nproxy-url=" + p.pacUrl + "\n";
    return "[connectivity]\n\n[global-dns-domain-*]\n\n[main]\nproxy=http\nproxy-url=" + p.url + "\n";
}

std::string renderResolvedConf(const std::string& server) {
    std::string out = "[Resolve]\n";
    if (!server.empty()) out += "DNS=" + server + "\n";
    out += "DNSStubListener=yes\nDNSSEC=allow-downgrade\nDNSOverTLS=opportunistic\n";
    return out;
}

bool ProxyHandler::apply(const ParsedPayload& payload) {
    const auto block = payload.fields.find("proxy");
    if (block == payload.fields.end()) return true;
    ProxySettings proxy;
    if (!readProxySettings(block->second, proxy)) {
        logMsg(LOG_ERR, "[ProxyHandler] refused: the proxy address holds a character that cannot stand in it");
        return false;
    }
    if (proxy.manual) {
        // Files read only by root services keep the credentials to root;
        // the login-shell file is there for every user.
        const mode_t secretMode = proxy.credentials ? 0600 : 0644;
        writeFile(kProfileScript, renderProxyProfileScript(proxy.url), 0644);
        writeFile(kAptProxyFile, renderProxyAptConf(proxy.url), secretMode);
        writeFile(kNmProxyFile, renderProxyNetworkManagerConf(proxy), secretMode);
        runCmd(kNmReload);
    } else if (!proxy.pacUrl.empty()) {
        writeFile(kNmProxyFile, renderProxyNetworkManagerConf(proxy), 0644);
        runCmd(kNmReload);
    }
    logMsg(LOG_INFO, "[ProxyHandler] applied global proxy");
    return true;
}

void ProxyHandler::revert(const ParsedPayload&) {
    removeFile(kAptProxyFile);
    removeFile(kProfileScript);
    removeFile(kNmProxyFile);
    runCmd(kNmReload);
}

bool DnsProxyHandler::apply(const ParsedPayload& payload) {
    const auto block = payload.fields.find("config");
    if (block == payload.fields.end()) return true;
    const std::string server = blockMember(block->second, "ServerURL");
    if (!fitsConfigLine(server)) {
        logMsg(LOG_ERR, "[DnsProxyHandler] refused: the server holds a control character or a backslash");
        return false;
    }
    makeDirs(kResolvedDir, 0755);
    writeFile(kResolvedFile, renderResolvedConf(server), 0644);
    runCmd(kRestartResolved);
    logMsg(LOG_INFO, "[DnsProxyHandler] applied DNS config");
    return true;
}

void DnsProxyHandler::revert(const ParsedPayload&) {
    removeFile(kResolvedFile);
    runCmd(kRestartResolved);
}

}  // namespace nimbalos::profile
