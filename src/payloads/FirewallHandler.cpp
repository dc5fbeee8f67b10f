#include "FirewallHandler.h"

#include "Log.h"

namespace nimbalos::profile {

bool FirewallHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[FirewallHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void FirewallHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
