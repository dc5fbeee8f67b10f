#include "FirstBootHandler.h"

#include "Log.h"

namespace nimbalos::profile {

bool FirstBootHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[FirstBootHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void FirstBootHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
