#include "CertHandlers.h"

#include "Log.h"

namespace nimbalos::profile {

bool CertHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[CertHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void CertHandler::revert(const ParsedPayload&) {}

bool Pkcs12Handler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[Pkcs12Handler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void Pkcs12Handler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
