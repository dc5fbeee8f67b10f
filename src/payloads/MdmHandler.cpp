/*
 * Turns every payload down with a logged warning and a false result, changing nothing on the
 * system.
 */
#include "MdmHandler.h"

#include "Log.h"

namespace nimbalos::profile {

bool MdmHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[MdmHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void MdmHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
