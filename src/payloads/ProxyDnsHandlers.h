#pragma once
// A global HTTP proxy (login shells, services and sessions, apt, GNOME) and
// systemd-resolved DNS settings.
#include <string>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

// The proxy of a "proxy-http" payload's `proxy` block.
struct ProxySettings {
    bool manual = false;
    // Manual mode: http://[user:password@]host:port, the credentials
    // percent-encoded so the URL stays one word in every file it reaches.
    std::string url;
    bool credentials = false;
    std::string host;
    std::string port;
    // Automatic mode.
    std::string pacUrl;
};

// Reads a payload's `proxy` block: manual when its `type` is "manual",
// automatic otherwise. False when the host, the port or the PAC URL holds a
// character that would end or escape a setting in the files it reaches.
bool readProxy(const Value& payload, ProxySettings& out);
// A URL's user or password part: every byte outside the unreserved set as %XX.
std::string percentEncode(const std::string& text);
std::string renderProxyProfileScript(const std::string& url);
std::string renderProxyAptConf(const std::string& url);
std::string renderProxyNetworkManagerConf(const ProxySettings& proxy);
// A systemd manager drop-in giving every service (system.conf.d) or every
// user's session (user.conf.d) the same variables as login shells.
std::string renderProxyManagerConf(const std::string& url);
// GNOME's proxy settings as a dconf keyfile, for either mode.
std::string renderProxyDconfKeyfile(const ProxySettings& proxy);

// The `ServerURL` of a payload's `config` block.
std::string readDnsServer(const Value& payload);
std::string renderResolvedConf(const std::string& server);

class ProxyHandler : public PayloadHandler {
public:
    bool verify(const ParsedPayload& payload, std::string& reason) override;
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

class DnsProxyHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
