#pragma once
// Wi-Fi and wired Ethernet connections as NetworkManager keyfiles.
#include <string>
#include <vector>

#include "PayloadHandler.h"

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

// Reads an `eap` field's text; an empty text or "" means no 802.1X.
EapSettings readEap(const std::string& eapJson);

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

std::string renderWifiKeyfile(const WifiSettings& wifi);
std::string renderEthernetKeyfile(const EthernetSettings& ethernet);

class WifiHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
    bool verify(const ParsedPayload& payload, std::string& reason) override;

    static WifiSettings readSettings(const ParsedPayload& payload);
    std::string keyfilePath(const ParsedPayload& payload) const;
};

class EthernetHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
    bool verify(const ParsedPayload& payload, std::string& reason) override;

    static EthernetSettings readSettings(const ParsedPayload& payload);
    std::string keyfilePath(const ParsedPayload& payload) const;
};

}  // namespace nimbalos::profile
