#include "ProxyDnsHandlers.h"

#include "Log.h"

namespace nimbalos::profile {

bool ProxyHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[ProxyHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void ProxyHandler::revert(const ParsedPayload&) {}

bool DnsProxyHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[DnsProxyHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void DnsProxyHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
