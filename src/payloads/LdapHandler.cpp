#include "LdapHandler.h"

#include "Log.h"

namespace nimbalos::profile {

bool LdapHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[LdapHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void LdapHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
