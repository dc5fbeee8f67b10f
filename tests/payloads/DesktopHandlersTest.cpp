/*
 * Checks how desktop and screensaver payloads become dconf settings. YAML is parsed into a
 * payload, the handler's `apply` reads its settings, and the outcome is a keyfile, a lock file if
 * asked for, the dconf profile and one `dconf update`; `revert` takes the handler's own files away
 * again. The expected keyfile text mostly comes from the same render functions the handlers are
 * compared with, so separate tests pin that text literally. Rendering and reading are also tested
 * on their own, without touching the file tree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payloads/Dconf.h"
#include "payloads/DesktopHandlers.h"
#include "payloads/PayloadHandlers.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using namespace nimbalos::test;

namespace {

const char kWallpaperKeyfile[] = "/etc/dconf/db/nimbalos.d/00-nimbalos-wallpaper";
const char kWallpaperLock[] = "/etc/dconf/db/nimbalos.d/locks/00-nimbalos-wallpaper";
const char kScreensaverKeyfile[] = "/etc/dconf/db/nimbalos.d/00-nimbalos-screensaver";
const char kScreensaverLock[] = "/etc/dconf/db/nimbalos.d/locks/00-nimbalos-screensaver";
const std::vector<std::string> kUpdate = {"dconf update"};

struct WallpaperTextCase {
    const char* name;
    const char* path;
    const char* uri;
};

const WallpaperTextCase kWallpaperTextCases[] = {
    {"plain path", "/usr/share/backgrounds/a b.png", "'file:///usr/share/backgrounds/a b.png'"},
    {"single quote escaped", "/x/it's.png", "'file:///x/it\\'s.png'"},
    {"backslash escaped", "/x/a\\b.png", "'file:///x/a\\\\b.png'"},
    {"shell and brackets stay data", "/x/$(id)`id`;[evil]{}\"", "'file:///x/$(id)`id`;[evil]{}\"'"},
};

class WallpaperKeyfile : public ::testing::TestWithParam<WallpaperTextCase> {};

// The light and the dark picture get the same URI, so the wallpaper does not change with the
// colour scheme.
TEST_P(WallpaperKeyfile, HoldsThePathAsOneGVariantString) {
    const std::string uri = GetParam().uri;
    EXPECT_EQ(renderWallpaperKeyfile(GetParam().path), "[org/gnome/desktop/background]\npicture-uri=" + uri +
                                                           "\npicture-uri-dark=" + uri + "\npicture-options='zoom'\n");
}

INSTANTIATE_TEST_SUITE_P(, WallpaperKeyfile, ::testing::ValuesIn(kWallpaperTextCases),
                         [](const auto& info) { return caseName(info.param.name); });

struct WallpaperCase {
    const char* name;
    const char* yaml;
    const char* path;  // null: nothing happens
    bool locked;
};

// A missing block, a missing path and an empty path all mean that there is nothing to set, even
// when the block asks for a lock. The top-level `picture` member is not taken as a path.
const WallpaperCase kWallpaperCases[] = {
    {"no wallpaper block", "{type: desktop, uuid: d1, picture: /x.png}", nullptr, false},
    {"block without path", "{type: desktop, uuid: d1, wallpaper: {locked: true}}", nullptr, false},
    {"empty path", "{type: desktop, uuid: d1, wallpaper: {path: ''}}", nullptr, false},
    {"unlocked", "{type: desktop, uuid: d1, wallpaper: {path: /usr/share/a.png}}", "/usr/share/a.png", false},
    {"locked false", "{type: desktop, uuid: d1, wallpaper: {path: /a.png, locked: false}}", "/a.png", false},
    {"locked", "{type: desktop, uuid: d1, wallpaper: {path: /a.png, locked: true}}", "/a.png", true},
    {"locked 1 does not lock", "{type: desktop, uuid: d1, wallpaper: {path: /a.png, locked: 1}}", "/a.png", false},
    {"escaped quote in path", "{type: desktop, uuid: d1, wallpaper: {path: '/x/\"q\".png', locked: true}}",
     "/x/\"q\".png", true},
};

class WallpaperApply : public ::testing::TestWithParam<WallpaperCase> {};

TEST_P(WallpaperApply, WritesKeyfileAndLocksAsTheBlockSays) {
    TempRoot root;
    const ParsedPayload payload = payloadFromYaml(GetParam().yaml);
    ASSERT_EQ(payload.type, "desktop");
    CommandRecorder commands;
    LogCapture log;
    // A desktop payload without a usable wallpaper path still counts as applied, so this holds for
    // the null cases too.
    EXPECT_TRUE(WallpaperHandler().apply(payload));
    if (GetParam().path == nullptr) {
        EXPECT_FALSE(fileExists("/etc/dconf"));
        EXPECT_TRUE(commands.commands().empty());
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        return;
    }
    EXPECT_EQ(readText(root.at(kWallpaperKeyfile)), renderWallpaperKeyfile(GetParam().path));
    EXPECT_EQ(fileMode(root.at(kWallpaperKeyfile)), 0644u);
    EXPECT_EQ(readText(root.at(kDconfProfile)), "user-db:user\nsystem-db:nimbalos\n");
    if (GetParam().locked) {
        EXPECT_EQ(readText(root.at(kWallpaperLock)), kWallpaperLocks);
        EXPECT_EQ(fileMode(root.at(kWallpaperLock)), 0644u);
    } else {
        // Unlocked settings are only defaults, which a user may still change; no lock file may
        // appear.
        EXPECT_FALSE(fileExists(kWallpaperLock));
    }
    EXPECT_EQ(commands.commands(), kUpdate);
    const std::string line = std::string("[WallpaperHandler] set wallpaper path=") + GetParam().path +
                             " locked=" + (GetParam().locked ? "1" : "0");
    EXPECT_TRUE(log.contains(line, LOG_INFO)) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, WallpaperApply, ::testing::ValuesIn(kWallpaperCases),
                         [](const auto& info) { return caseName(info.param.name); });

// The apply test compares the lock file with this same constant, so the text is spelled out here.
// It has to name each key the keyfile sets, because a key left out could still be changed by the
// user.
TEST(WallpaperLocks, ListTheThreeBackgroundKeys) {
    EXPECT_STREQ(kWallpaperLocks,
                 "/org/gnome/desktop/background/picture-uri\n/org/gnome/desktop/background/picture-uri-dark\n"
                 "/org/gnome/desktop/background/picture-options\n");
}

// Keyfiles are read line by line, so a line break in the path could start a group of its own: the
// first path closes the string, opens [org/evil] and sets x=1. A lone carriage return is refused
// as well. Unlike an empty path, this fails the payload, and it does so before anything is
// written.
TEST(WallpaperHostile, APathWithALineBreakIsRefused) {
    for (const char* yaml : {"{type: desktop, uuid: d1, wallpaper: {path: \"/a.png'\\n[org/evil]\\nx=1\"}}",
                             "{type: desktop, uuid: d1, wallpaper: {path: \"/a.png\\r[org/evil]\"}}"}) {
        SCOPED_TRACE(yaml);
        TempRoot root;
        const ParsedPayload payload = payloadFromYaml(yaml);
        CommandRecorder commands;
        LogCapture log;
        EXPECT_FALSE(WallpaperHandler().apply(payload));
        EXPECT_FALSE(fileExists("/etc/dconf"));
        EXPECT_TRUE(commands.commands().empty());
        EXPECT_TRUE(log.contains("[WallpaperHandler] refused", LOG_WARNING)) << log.dump();
    }
}

struct IdleCase {
    const char* name;
    const char* yaml;
    int idle;
    bool warned;
};

// Parsing skips leading blanks, takes a plus sign and stops at the first character that is no
// digit, so ' +42s' gives 42. Zero is a real value and is kept. An absent delay becomes 300
// silently, whereas one that is present but unusable becomes 300 with a warning.
const IdleCase kIdleCases[] = {
    {"absent", "{type: screensaver, uuid: s1}", 300, false},
    {"600", "{type: screensaver, uuid: s1, idle-seconds: 600}", 600, false},
    {"zero", "{type: screensaver, uuid: s1, idle-seconds: 0}", 0, false},
    {"leading blanks and trailing text", "{type: screensaver, uuid: s1, idle-seconds: ' +42s'}", 42, false},
    // A negative uint32 would stop dconf from compiling the whole database.
    {"negative", "{type: screensaver, uuid: s1, idle-seconds: -5}", 300, true},
    {"no number", "{type: screensaver, uuid: s1, idle-seconds: soon}", 300, true},
    {"empty", "{type: screensaver, uuid: s1, idle-seconds: ''}", 300, true},
    {"out of range", "{type: screensaver, uuid: s1, idle-seconds: 99999999999999999999}", 300, true},
    {"a list", "{type: screensaver, uuid: s1, idle-seconds: [1, 2]}", 300, true},
    {"shell text", "{type: screensaver, uuid: s1, idle-seconds: \"$(reboot)\\n[x]\"}", 300, true},
};

class ScreensaverIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(ScreensaverIdle, WritesAUsableDelay) {
    TempRoot root;
    const ParsedPayload payload = payloadFromYaml(GetParam().yaml);
    ASSERT_EQ(payload.type, "screensaver");
    CommandRecorder commands;
    LogCapture log;
    // A bad delay does not fail the payload, since the fallback still gives a working setting.
    EXPECT_TRUE(ScreensaverHandler().apply(payload));
    EXPECT_EQ(readText(root.at(kScreensaverKeyfile)), renderScreensaverKeyfile(GetParam().idle));
    // Comparing with `warned` also proves that good values raise no warning.
    EXPECT_EQ(log.contains("is no usable delay, using 300", LOG_WARNING), GetParam().warned) << log.dump();
    EXPECT_TRUE(log.contains("[ScreensaverHandler] idle=" + std::to_string(GetParam().idle) + "s locked=0", LOG_INFO))
        << log.dump();
    EXPECT_EQ(commands.commands(), kUpdate);
}

INSTANTIATE_TEST_SUITE_P(, ScreensaverIdle, ::testing::ValuesIn(kIdleCases),
                         [](const auto& info) { return caseName(info.param.name); });

// The uint32 prefix matters: a bare number in GVariant text is read as a signed int32, which does
// not match the type of these keys. A lock delay of 0 locks the screen as soon as the screensaver
// starts.
TEST(ScreensaverKeyfile, EnablesTheLockWithTheDelay) {
    EXPECT_EQ(renderScreensaverKeyfile(600),
              "[org/gnome/desktop/session]\nidle-delay=uint32 600\n\n[org/gnome/desktop/screensaver]\n"
              "lock-enabled=true\nlock-delay=uint32 0\n");
}

struct LockCase {
    const char* locked;
    bool locks;
};

class ScreensaverLock : public ::testing::TestWithParam<LockCase> {};

// Here both "true" and "1" lock, while the wallpaper block accepts only "true". "yes" locks in
// neither.
TEST_P(ScreensaverLock, FollowsTheBooleanReader) {
    TempRoot root;
    const ParsedPayload payload =
        payloadFromYaml(std::string("{type: screensaver, uuid: s1, locked: ") + GetParam().locked + "}");
    CommandRecorder commands;
    EXPECT_TRUE(ScreensaverHandler().apply(payload));
    if (GetParam().locks) {
        EXPECT_EQ(readText(root.at(kScreensaverLock)), kScreensaverLocks);
        EXPECT_EQ(fileMode(root.at(kScreensaverLock)), 0644u);
    } else {
        EXPECT_FALSE(fileExists(kScreensaverLock));
    }
    EXPECT_EQ(fileMode(root.at(kScreensaverKeyfile)), 0644u);
}

INSTANTIATE_TEST_SUITE_P(, ScreensaverLock,
                         ::testing::Values(LockCase{"true", true}, LockCase{"1", true}, LockCase{"yes", false},
                                           LockCase{"false", false}),
                         [](const auto& info) { return caseName(info.param.locked); });

TEST(DesktopRevert, RemovesEachHandlersOwnPairAndRecompiles) {
    TempRoot root;
    // Both payloads are locked, so that each handler has a keyfile and a lock file to remove.
    const ParsedPayload wallpaper = payloadFromYaml("{type: desktop, uuid: d1, wallpaper: {path: /a, locked: true}}");
    const ParsedPayload screensaver = payloadFromYaml("{type: screensaver, uuid: s1, locked: true}");
    {
        // This recorder lives in its own scope, so the updates run by the two applies are not
        // counted with those of the reverts.
        CommandRecorder applying;
        WallpaperHandler().apply(wallpaper);
        ScreensaverHandler().apply(screensaver);
    }
    CommandRecorder commands;
    LogCapture log;
    WallpaperHandler().revert(wallpaper);
    EXPECT_FALSE(fileExists(kWallpaperKeyfile));
    EXPECT_FALSE(fileExists(kWallpaperLock));
    // The screensaver's files share the folders with the wallpaper's and must survive the first
    // revert.
    EXPECT_TRUE(fileExists(kScreensaverKeyfile));
    EXPECT_TRUE(fileExists(kScreensaverLock));
    ScreensaverHandler().revert(screensaver);
    EXPECT_FALSE(fileExists(kScreensaverKeyfile));
    EXPECT_FALSE(fileExists(kScreensaverLock));
    // One update for each revert, the last one included, although no keyfile remains by then.
    EXPECT_EQ(commands.commands(), std::vector<std::string>(2, kUpdate.front()));
    EXPECT_FALSE(log.contains("Handler]")) << log.dump();
    // The profile folder can go only after the second revert, when no keyfile needs the database
    // any more.
    EXPECT_FALSE(fileExists("/etc/dconf/profile"));
    EXPECT_TRUE(listDir(root.at("/etc/dconf/db")).empty());
}

TEST(DesktopApply, AFailedCompileFailsThePayload) {
    TempRoot root;
    // 256 is the wait status for exit code 1. The keyfile alone has no effect until it is
    // compiled, so a failed update has to fail the payload.
    CommandRecorder commands(256);
    EXPECT_FALSE(WallpaperHandler().apply(payloadFromYaml("{type: desktop, uuid: d1, wallpaper: {path: /a}}")));
    EXPECT_FALSE(ScreensaverHandler().apply(payloadFromYaml("{type: screensaver, uuid: s1}")));
}

// `entries` is spliced into a desktop payload after the uuid, and an empty `path` stands for none
// found.
struct WallpaperReadCase {
    const char* name;
    const char* entries;
    const char* path;
    bool locked;
};

// The block's own members count; only the text true locks.
const WallpaperReadCase kWallpaperReadCases[] = {
    {"path and lock", "wallpaper: {path: /a.png, locked: true}", "/a.png", true},
    {"only the text true locks", "wallpaper: {path: /a, locked: 1}", "/a", false},
    {"a path outside the block is not read", "path: /a, wallpaper: {locked: true}", "", true},
    {"a nested path is not read", "wallpaper: {x: {path: /a}}", "", false},
    {"a nested lock does not lock", "wallpaper: {path: /a, x: {locked: true}}", "/a", false},
    {"a block that is a text", "wallpaper: /a", "", false},
    {"no block", "x: y", "", false},
};

class WallpaperReading : public ::testing::TestWithParam<WallpaperReadCase> {};

// Calls the reader directly, which shows results that `apply` hides: a block with a lock but no
// path reads as locked with an empty path, though applying it does nothing.
TEST_P(WallpaperReading, TakesTheBlocksPathAndLock) {
    const WallpaperReadCase& c = GetParam();
    const WallpaperSettings s =
        readWallpaper(payloadFromYaml(std::string("{type: desktop, uuid: d1, ") + c.entries + "}").tree);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.locked, c.locked);
}

INSTANTIATE_TEST_SUITE_P(, WallpaperReading, ::testing::ValuesIn(kWallpaperReadCases),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace
