#include "PasscodeHandler.h"

#include "Log.h"

namespace nimbalos::profile {

bool PasscodeHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[PasscodeHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void PasscodeHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
