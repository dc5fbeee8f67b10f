/*
 * Applies the wallpaper and screensaver handlers and reads the outcome as a desktop session would,
 * through GSettings, where a lock shows as a key that is not writable. dconfRead looks one layer
 * lower, at the database values without schema defaults, which tells a removed value from a
 * default one. Both handlers feed the same compiled database, so several tests check that one does
 * not disturb the other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConsumerSupport.h"
#include "payloads/DesktopHandlers.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Command.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

// A session's view of the settings: the system's own user profile with an
// empty user database, read through GSettings with the desktop's schemas.
class DesktopConsumer : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("DCONF_PROFILE");
        ::setenv("XDG_CONFIG_HOME", mHome.path().c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    }
    // The payload has no settings and the one uuid serves both handlers, so this cleanup relies on
    // revert needing neither the applied values nor the uuid a test used.
    void TearDown() override {
        const ParsedPayload none = payloadFromYaml("{type: desktop, uuid: d}");
        WallpaperHandler().revert(none);
        ScreensaverHandler().revert(none);
    }

    // The key's value as text and whether a user may change it.
    static std::string setting(const std::string& schema, const std::string& key) {
        std::string out;
        // Strings are printed bare and other types without their type prefix, so a delay of uint32
        // 600 reads "600". Each call starts a new process and so sees the database as it is now.
        capture(
            "/usr/bin/python3 -c 'import sys\nfrom gi.repository import Gio\n"
            "s = Gio.Settings.new(sys.argv[1]); v = s.get_value(sys.argv[2])\n"
            "print(v.get_string() if v.get_type_string() == \"s\" else v.print_(False), "
            "\"writable\" if s.is_writable(sys.argv[2]) else \"locked\")' " +
                shellQuote(schema) + " " + shellQuote(key),
            out);
        return out;
    }

    static bool writable(const std::string& schema, const std::string& key) {
        const std::string view = setting(schema, key);
        // "writable\n" is 9 characters long; a longer view has a value in front of it. The text of
        // a failed lookup does not end this way and counts as not writable.
        return view.size() > 9 && view.compare(view.size() - 9, 9, "writable\n") == 0;
    }

    static std::string dconfRead(const std::string& key) {
        std::string out;
        capture("dconf read " + shellQuote(key), out);
        return out;
    }

    TempDir mHome;
};

TEST_F(DesktopConsumer, LockedWallpaperReadsBackWithAnAwkwardPath) {
    // In a single-quoted YAML scalar '' stands for one quote, while backslashes and double quotes
    // are literal.
    ASSERT_TRUE(WallpaperHandler().apply(
        payloadFromYaml("{type: desktop, uuid: d, wallpaper: {path: '/usr/share/backgrounds/it''s a \"q\" \\ $(x).png',"
                        " locked: true}}")));
    const std::string uri = "file:///usr/share/backgrounds/it's a \"q\" \\ $(x).png";
    EXPECT_EQ(setting("org.gnome.desktop.background", "picture-uri"), uri + " locked\n");
    EXPECT_EQ(setting("org.gnome.desktop.background", "picture-uri-dark"), uri + " locked\n");
    EXPECT_EQ(setting("org.gnome.desktop.background", "picture-options"), "zoom locked\n");
    // The lock covers the keys the handler sets, not the whole schema.
    EXPECT_TRUE(writable("org.gnome.desktop.background", "primary-color"));
}

TEST_F(DesktopConsumer, UnlockedWallpaperStaysWritable) {
    ASSERT_TRUE(WallpaperHandler().apply(payloadFromYaml("{type: desktop, uuid: d, wallpaper: {path: /a.png}}")));
    EXPECT_EQ(setting("org.gnome.desktop.background", "picture-uri"), "file:///a.png writable\n");
}

TEST_F(DesktopConsumer, ScreensaverSetsDelayAndLock) {
    ASSERT_TRUE(
        ScreensaverHandler().apply(payloadFromYaml("{type: screensaver, uuid: s, idle-seconds: 600, locked: true}")));
    EXPECT_EQ(setting("org.gnome.desktop.session", "idle-delay"), "600 locked\n");
    EXPECT_EQ(setting("org.gnome.desktop.screensaver", "lock-enabled"), "true locked\n");
    // lock-delay stays open to the user even though the payload asks for locking.
    EXPECT_EQ(setting("org.gnome.desktop.screensaver", "lock-delay"), "0 writable\n");
}

TEST_F(DesktopConsumer, ANegativeDelayDoesNotStopTheDatabaseFromCompiling) {
    ASSERT_TRUE(ScreensaverHandler().apply(payloadFromYaml("{type: screensaver, uuid: s, idle-seconds: -5}")));
    ASSERT_TRUE(WallpaperHandler().apply(payloadFromYaml("{type: desktop, uuid: d, wallpaper: {path: /b.png}}")));
    // The negative delay is replaced by 300. Written out as uint32 -5 it would keep the shared
    // database from compiling, and the wallpaper applied after it would be lost as well. dconf
    // read shows the type, unlike setting().
    EXPECT_EQ(dconfRead("/org/gnome/desktop/session/idle-delay"), "uint32 300\n");
    EXPECT_EQ(dconfRead("/org/gnome/desktop/background/picture-uri"), "'file:///b.png'\n");
}

TEST_F(DesktopConsumer, RevertRemovesValuesAndLocksAndRecompiles) {
    const ParsedPayload wallpaper =
        payloadFromYaml("{type: desktop, uuid: d, wallpaper: {path: /c.png, locked: true}}");
    // Without idle-seconds the delay is expected to be 300, which is checked after the wallpaper
    // has gone.
    const ParsedPayload screensaver = payloadFromYaml("{type: screensaver, uuid: s, locked: true}");
    ASSERT_TRUE(WallpaperHandler().apply(wallpaper));
    ASSERT_TRUE(ScreensaverHandler().apply(screensaver));
    WallpaperHandler().revert(wallpaper);
    EXPECT_EQ(dconfRead("/org/gnome/desktop/background/picture-uri"), "");
    // Only the wallpaper's locks may go here; the screensaver's lock and value have to outlive the
    // other handler's revert.
    EXPECT_TRUE(writable("org.gnome.desktop.background", "picture-uri"));
    EXPECT_FALSE(writable("org.gnome.desktop.session", "idle-delay"));
    EXPECT_EQ(dconfRead("/org/gnome/desktop/session/idle-delay"), "uint32 300\n");
    ScreensaverHandler().revert(screensaver);
    EXPECT_EQ(dconfRead("/org/gnome/desktop/session/idle-delay"), "");
    EXPECT_TRUE(writable("org.gnome.desktop.session", "idle-delay"));
    std::string dump;
    // Dumping from the root catches a leftover under any path, not just the keys named above.
    capture("dconf dump /", dump);
    EXPECT_EQ(dump, "");
    EXPECT_FALSE(fileExists("/etc/dconf/profile/user"));
    EXPECT_FALSE(fileExists("/etc/dconf/db/nimbalos"));
}

}  // namespace
