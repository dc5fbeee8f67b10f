#include "DesktopHandlers.h"

#include "Log.h"

namespace nimbalos::profile {

bool WallpaperHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[WallpaperHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void WallpaperHandler::revert(const ParsedPayload&) {}

bool ScreensaverHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_WARNING, "[ScreensaverHandler] not implemented yet uuid=%s", payload.uuid.c_str());
    return false;
}

void ScreensaverHandler::revert(const ParsedPayload&) {}

}  // namespace nimbalos::profile
