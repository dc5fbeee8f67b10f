#pragma once
// Wallpaper and screensaver defaults as dconf keyfiles and locks.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class WallpaperHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

class ScreensaverHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
