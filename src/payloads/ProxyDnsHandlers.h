#pragma once
// A global HTTP proxy and systemd-resolved DNS settings.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class ProxyHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

class DnsProxyHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
