#include "NetworkHandlers.h"

#include "Log.h"

namespace nimbalos::profile {

bool WifiHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[WifiHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void WifiHandler::revert(const ParsedPayload&) {}

bool EthernetHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[EthernetHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void EthernetHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
