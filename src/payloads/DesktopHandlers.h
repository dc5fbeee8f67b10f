#pragma once
// Wallpaper and screensaver defaults for every user as keyfiles and locks of
// the daemon's system dconf database.
#include <string>

#include "PayloadHandler.h"

namespace nimbalos::profile {

// `path` is the picture's absolute path as the profile gave it.
std::string renderWallpaperKeyfile(const std::string& path);
extern const char kWallpaperLocks[];
std::string renderScreensaverKeyfile(int idleSeconds);
extern const char kScreensaverLocks[];

class WallpaperHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
    bool verify(const ParsedPayload& payload, std::string& reason) override;
};

class ScreensaverHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
    bool verify(const ParsedPayload& payload, std::string& reason) override;
};

}  // namespace nimbalos::profile
