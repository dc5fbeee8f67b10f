#include "DesktopHandlers.h"

#include "Log.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {

const char kDconfLocalDir[] = "/etc/dconf/db/local.d";
const char kDconfLocksDir[] = "/etc/dconf/db/local.d/locks";

const char kWallpaperLocks[] =
    "/org/gnome/desktop/background/picture-uri\n"
    "/org/gnome/desktop/background/picture-uri-dark\n"
    "/org/gnome/desktop/background/picture-options\n";

const char kScreensaverLocks[] =
    "/org/gnome/desktop/session/idle-delay\n"
    "/org/gnome/desktop/screensaver/lock-enabled\n";

namespace {

const char kWallpaperKeyfile[] = "/etc/dconf/db/local.d/00-nimbalos-wallpaper";
const char kWallpaperLockFile[] = "/etc/dconf/db/local.d/locks/nimbalos-wallpaper";
const char kScreensaverKeyfile[] = "/etc/dconf/db/local.d/00-nimbalos-screensaver";
const char kScreensaverLockFile[] = "/etc/dconf/db/local.d/locks/nimbalos-screensaver";
const int kDefaultIdleSeconds = 300;

// A GVariant string literal: one bad value would stop `dconf update` from
// compiling any keyfile of the database, so quotes and backslashes are escaped.
std::string gvariantString(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

void removeDconfPair(const char* keyfile, const char* lockFile) {
    removeFile(keyfile);
    removeFile(lockFile);
    dconfUpdate();
}

}  // namespace

void dconfUpdate() { runCmd("dconf update 2>/dev/null"); }

std::string renderWallpaperKeyfile(const std::string& path) {
    const std::string uri = gvariantString("file://" + path);
    return "[org/gnome/desktop/background]\n"
           "picture-uri=" + uri + "\n"
           "picture-uri-dark=" + uri + "\n"
           "picture-options='zoom'\n";
}

std::string renderScreensaverKeyfile(int idleSeconds) {
    return "[org/gnome/desktop/session]\n"
           "idle-delay=uint32 " + std::to_string(idleSeconds) + "\n"
           "\n"
           "[org/gnome/desktop/screensaver]\n"
           "lock-enabled=true\n"
           "lock-delay=uint32 0\n";
}

bool WallpaperHandler::apply(const ParsedPayload& payload) {
    const auto it = payload.fields.find("wallpaper");
    if (it == payload.fields.end()) return true;
    const std::string& block = it->second;
    const std::string path = blockMember(block, "path");
    if (path.empty()) return true;
    // A keyfile line ends at a line break; the rest would become keys of its own.
    if (hasControlChar(path)) {
        logMsg(LOG_WARNING, "[WallpaperHandler] refused: path holds a control character");
        return false;
    }
    const bool locked = block.find("\"locked\":\"true\"") != std::string::npos;
    makeDirs(kDconfLocalDir, 0755);
    makeDirs(kDconfLocksDir, 0755);
    writeFile(kWallpaperKeyfile, renderWallpaperKeyfile(path), 0644);
    if (locked) writeFile(kWallpaperLockFile, kWallpaperLocks, 0644);
    dconfUpdate();
    logMsg(LOG_INFO, "[WallpaperHandler] set wallpaper path=%s locked=%d", path.c_str(), locked ? 1 : 0);
    return true;
}

void WallpaperHandler::revert(const ParsedPayload&) { removeDconfPair(kWallpaperKeyfile, kWallpaperLockFile); }

bool ScreensaverHandler::apply(const ParsedPayload& payload) {
    const std::string text = field(payload, "idle-seconds", std::to_string(kDefaultIdleSeconds));
    int idle = kDefaultIdleSeconds;
    // The key is a uint32: a negative delay would make `dconf update` refuse
    // the whole database, so it is treated like a text that is no number.
    if (!toInt(text, idle) || idle < 0) {
        logMsg(LOG_WARNING, "[ScreensaverHandler] idle-seconds '%s' is no usable delay, using %d", text.c_str(),
               kDefaultIdleSeconds);
        idle = kDefaultIdleSeconds;
    }
    const bool locked = fieldBool(payload, "locked", false);
    makeDirs(kDconfLocalDir, 0755);
    writeFile(kScreensaverKeyfile, renderScreensaverKeyfile(idle), 0644);
    if (locked) {
        makeDirs(kDconfLocksDir, 0755);
        writeFile(kScreensaverLockFile, kScreensaverLocks, 0644);
    }
    dconfUpdate();
    logMsg(LOG_INFO, "[ScreensaverHandler] idle=%ds locked=%d", idle, locked ? 1 : 0);
    return true;
}

void ScreensaverHandler::revert(const ParsedPayload&) { removeDconfPair(kScreensaverKeyfile, kScreensaverLockFile); }

}  // namespace nimbalos::profile
