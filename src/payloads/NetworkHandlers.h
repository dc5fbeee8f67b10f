#pragma once
// Wi-Fi and wired Ethernet connections as NetworkManager keyfiles.
#include <string>
#include <vector>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

// The 802.1X block of a Wi-Fi or Ethernet payload, values as the document
// gave them.
struct EapSettings {
    bool configured = false;
    std::string method;  // tls, ttls, fast or peap
    std::string identity;
    std::string password;
    std::string anonymousIdentity;
    std::string phase2;  // empty for methods without an inner step
    std::vector<std::string> serverNames;
    std::string anchorUuid;    // the "cert" payload that signs the server's certificate
    std::string identityUuid;  // the "pkcs12" payload the client proves itself with
};

// Reads a payload's `eap` block; no block or an empty text means no 802.1X.
EapSettings readEap(const Value& payload);

// A Wi-Fi network's own proxy.
struct ConnectionProxy {
    std::string type;
    std::string host;
    std::string port;
    std::string username;
    std::string password;
    std::string pacUrl;
};

struct WifiSettings {
    std::string uuid;
    std::string ssid;
    bool hidden = false;
    bool autoJoin = true;
    bool randomMac = false;
    std::string securityType;
    std::string password;
    EapSettings eap;
    ConnectionProxy proxy;
};

struct EthernetSettings {
    std::string uuid;
    std::string interface;  // empty: any interface
    EapSettings eap;
};

WifiSettings readWifi(const Value& payload);
EthernetSettings readEthernet(const Value& payload);
std::string renderWifiKeyfile(const WifiSettings& wifi);
std::string renderEthernetKeyfile(const EthernetSettings& ethernet);

class WifiHandler : public PayloadHandler {
public:
    bool verify(const ParsedPayload& payload, std::string& reason) override;
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;

    std::string keyfilePath(const ParsedPayload& payload) const;
};

class EthernetHandler : public PayloadHandler {
public:
    bool verify(const ParsedPayload& payload, std::string& reason) override;
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;

    std::string keyfilePath(const ParsedPayload& payload) const;
};

}  // namespace nimbalos::profile
