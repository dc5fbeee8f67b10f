#pragma once
// Wallpaper and screensaver defaults for every user as keyfiles and locks of
// the daemon's system dconf database.
#include <string>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

// A payload's `wallpaper` block; `locked` only for the text "true".
struct WallpaperSettings {
    std::string path;
    bool locked = false;
};
WallpaperSettings readWallpaper(const Value& payload);

// An idle delay that is no number, or a negative one, reads as 300 seconds.
struct ScreensaverSettings {
    int idleSeconds = 0;
    bool locked = false;
};
ScreensaverSettings readScreensaver(const Value& payload);

// `path` is the picture's absolute path as the profile gave it.
std::string renderWallpaperKeyfile(const std::string& path);
extern const char kWallpaperLocks[];
std::string renderScreensaverKeyfile(int idleSeconds);
extern const char kScreensaverLocks[];

class WallpaperHandler : public PayloadHandler {
public:
    bool verify(const ParsedPayload& payload, std::string& reason) override;
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

class ScreensaverHandler : public PayloadHandler {
public:
    bool verify(const ParsedPayload& payload, std::string& reason) override;
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
