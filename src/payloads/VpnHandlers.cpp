#include "VpnHandlers.h"

#include "Log.h"

namespace nimbalos::profile {

bool VpnHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[VpnHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void VpnHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
