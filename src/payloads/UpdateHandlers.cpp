#include "UpdateHandlers.h"

#include "Log.h"

namespace nimbalos::profile {

bool SoftwareUpdateHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[SoftwareUpdateHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void SoftwareUpdateHandler::revert(const ParsedPayload&) {}

bool TimeServerHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[TimeServerHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void TimeServerHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
