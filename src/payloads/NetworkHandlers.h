#pragma once
// Wi-Fi and wired Ethernet connections as NetworkManager keyfiles.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class WifiHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

class EthernetHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
