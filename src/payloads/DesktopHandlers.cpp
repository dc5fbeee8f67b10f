/*
 * Turns wallpaper and screensaver payloads into dconf keyfiles, with a lock list when the payload
 * asks for one. Apply reads the settings, renders the keyfile and passes it to dconfInstall, while
 * verify asks dconfCompiled about the same name. Each handler uses one fixed keyfile name, so a
 * new apply overwrites the earlier settings and revert needs nothing from the payload.
 */
#include "payloads/DesktopHandlers.h"

#include "payloads/Dconf.h"
#include "payloads/LiveState.h"
#include "Log.h"
#include "payloads/PayloadHandlers.h"

namespace nimbalos::profile {

const char kWallpaperLocks[] =
    "/org/gnome/desktop/background/picture-uri\n"
    "/org/gnome/desktop/background/picture-uri-dark\n"
    "/org/gnome/desktop/background/picture-options\n";

const char kScreensaverLocks[] =
    "/org/gnome/desktop/session/idle-delay\n"
    "/org/gnome/desktop/screensaver/lock-enabled\n";

namespace {

const char kWallpaperName[] = "00-nimbalos-wallpaper";
const char kScreensaverName[] = "00-nimbalos-screensaver";
const int kDefaultIdleSeconds = 300;

}  // namespace

std::string renderWallpaperKeyfile(const std::string& path) {
    const std::string uri = dconfString("file://" + path);
    return "[org/gnome/desktop/background]\n"
           "picture-uri=" +
           uri +
           "\n"
           "picture-uri-dark=" +
           uri +
           "\n"
           "picture-options='zoom'\n";
}

std::string renderScreensaverKeyfile(int idleSeconds) {
    // GVariant text reads a bare number as a signed int32, so the prefix is needed to give the
    // value the key's own type.
    return "[org/gnome/desktop/session]\n"
           "idle-delay=uint32 " +
           std::to_string(idleSeconds) +
           "\n"
           "\n"
           "[org/gnome/desktop/screensaver]\n"
           "lock-enabled=true\n"
           "lock-delay=uint32 0\n";
}

WallpaperSettings readWallpaper(const Value& payload) {
    const Value& block = mapOf(payload, "wallpaper");
    // Just the exact text "true" locks the keys; another text leaves them open to the user.
    return {scalarOf(block, "path"), scalarOf(block, "locked") == "true"};
}

ScreensaverSettings readScreensaver(const Value& payload) {
    ScreensaverSettings settings;
    const std::string text = scalarOf(payload, "idle-seconds", std::to_string(kDefaultIdleSeconds));
    // The key is a uint32: a negative delay would make `dconf update` refuse
    // the whole database, so it is treated like a text that is no number.
    if (!toInt(text, settings.idleSeconds) || settings.idleSeconds < 0) {
        logMsg(LOG_WARNING, "[ScreensaverHandler] idle-seconds '%s' is no usable delay, using %d", text.c_str(),
               kDefaultIdleSeconds);
        // toInt may have left a refused value such as -5 in the field, so it is set back to 300; a
        // delay of 0 passes the check and is kept.
        settings.idleSeconds = kDefaultIdleSeconds;
    }
    settings.locked = boolOf(payload, "locked", false);
    return settings;
}

bool WallpaperHandler::apply(const ParsedPayload& payload) {
    const WallpaperSettings wallpaper = readWallpaper(payload.tree);
    const std::string& path = wallpaper.path;
    if (path.empty()) return true;
    // A keyfile line ends at a line break; the rest would become keys of its own.
    if (hasControlChar(path))
        return failStep(LOG_WARNING, "[WallpaperHandler] refused: path holds a control character");
    const bool locked = wallpaper.locked;
    // An empty lock list also makes dconfInstall delete the locks of an earlier apply, so a
    // payload changed to unlocked takes effect.
    const bool ok = dconfInstall(kWallpaperName, renderWallpaperKeyfile(path), locked ? kWallpaperLocks : "");
    logMsg(LOG_INFO, "[WallpaperHandler] set wallpaper path=%s locked=%d", path.c_str(), locked ? 1 : 0);
    return ok;
}

bool WallpaperHandler::revert(const ParsedPayload&) { return dconfRemove(kWallpaperName); }

bool ScreensaverHandler::apply(const ParsedPayload& payload) {
    const ScreensaverSettings screensaver = readScreensaver(payload.tree);
    const int idle = screensaver.idleSeconds;
    const bool locked = screensaver.locked;
    const bool ok = dconfInstall(kScreensaverName, renderScreensaverKeyfile(idle), locked ? kScreensaverLocks : "");
    logMsg(LOG_INFO, "[ScreensaverHandler] idle=%ds locked=%d", idle, locked ? 1 : 0);
    return ok;
}

bool ScreensaverHandler::revert(const ParsedPayload&) { return dconfRemove(kScreensaverName); }

bool WallpaperHandler::verify(const ParsedPayload& payload, std::string& reason) {
    // Apply installs nothing without a path, so there is no compile to check.
    if (readWallpaper(payload.tree).path.empty()) return true;
    return dconfCompiled(kWallpaperName, reason);
}

bool ScreensaverHandler::verify(const ParsedPayload&, std::string& reason) {
    // Apply installs a keyfile whatever the payload holds, so this check has no exception.
    return dconfCompiled(kScreensaverName, reason);
}

}  // namespace nimbalos::profile
