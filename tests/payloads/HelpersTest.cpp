/*
 * Checks the helpers the payload handlers share: escaping and reading of YAML, JSON and base64
 * text, atomic file writes, running of commands, and keeping and restoring of original files. The
 * text helpers are tested by round trips and by tables of cases, the file helpers by acting on a
 * temporary tree. A live TempRoot redirects the absolute paths given to helpers such as writeFile,
 * so it has to exist before the first of those calls. Direct POSIX and std::filesystem calls are
 * not redirected and reach the same files through root.at().
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "payloads/PayloadHandler.h"
#include "payloads/PayloadHandlers.h"
#include "ProfileParser.h"
#include "TestSupport.h"
#include "base/Command.h"
#include "base/Files.h"
#include "base/StepReport.h"

using namespace nimbalos;
using namespace nimbalos::profile;
using nimbalos::test::LogCapture;
using nimbalos::test::TempDir;
using nimbalos::test::TempRoot;

namespace {

// Test names in gtest may hold only letters, digits and underscores, so "three bytes" becomes
// "three_bytes". The cast matters because std::isalnum is undefined for a negative char. Different
// inputs can give the same name, so uniqueness is up to the caller.
std::string testName(const std::string& name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

struct ReaderCase {
    const char* name;
    std::string value;
};

// Yields 33 cases: one for each byte from 0x01 to 0x1f, placed between "a" and "b", and two mixed
// texts. Zero is left out.
std::vector<ReaderCase> readerCases() {
    std::vector<ReaderCase> cases;
    for (int c = 1; c < 0x20; ++c) cases.push_back({"byte", "a" + std::string(1, static_cast<char>(c)) + "b"});
    cases.push_back({"every byte with a quote and a backslash",
                     "\x01\x02\x03\x04\x05\x06\x07\b\t\n\x0b\f\r\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a"
                     "\x1b\x1c\x1d\x1e\x1f\"\\"});
    // Holds literal backslashes and no control byte. If quoting left the backslashes alone,
    // reading back would turn \t into a real tab.
    cases.push_back({"escape-like text", "\\t\\u0001\\\\n"});
    return cases;
}

// The field texts escape every control byte; the tree readers give the value
// as the document wrote it, and the list reader of the texts reads it back.
class ReadersOfControlBytes : public ::testing::TestWithParam<ReaderCase> {};

// Puts the same quoted value in four places, a scalar, a nested map and two list items, so that
// each tree reader is compared with the original bytes. The list is then read a second time from
// its JSON text in fields.
TEST_P(ReadersOfControlBytes, ReadTheValueAsWritten) {
    const std::string& value = GetParam().value;
    const std::string quoted = yamlQuote(value);
    // The quoted value must stay on one line and close its own quotes, or the flow map and list
    // around it would no longer parse.
    const std::string yaml = "id: p\nuuid: u\npayloads:\n  - type: t\n    uuid: x\n    k: " + quoted +
                             "\n    m: {k: " + quoted + "}\n    l: [" + quoted + ", " + quoted + "]\n";
    ParsedProfile profile;
    ASSERT_TRUE(ProfileParser().parse(std::vector<uint8_t>(yaml.begin(), yaml.end()), profile)) << yaml;
    // Has to be an ASSERT, since the next line indexes the first payload.
    ASSERT_EQ(profile.payloads.size(), 1u);
    const ParsedPayload& p = profile.payloads[0];
    // Reading each byte as unsigned keeps UTF-8 bytes of 0x80 and above from counting as negative
    // and failing the comparison.
    for (const auto& [key, text] : p.fields)
        for (unsigned char c : text) EXPECT_GE(c, 0x20) << key << " holds a raw control byte";
    EXPECT_EQ(scalarOf(p.tree, "k"), value);
    EXPECT_EQ(scalarOf(mapOf(p.tree, "m"), "k"), value);
    EXPECT_EQ(listOf(p.tree, "l"), (std::vector<std::string>{value, value}));
    std::vector<std::string> items;
    ASSERT_TRUE(jsonStringList(p.fields.at("l"), items));
    EXPECT_EQ(items, (std::vector<std::string>{value, value}));
}

// The 31 single-byte cases are all named "byte", and gtest refuses duplicate names, so the index
// is appended: byte0, byte1 and so on.
INSTANTIATE_TEST_SUITE_P(, ReadersOfControlBytes, ::testing::ValuesIn(readerCases()),
                         [](const auto& info) { return testName(info.param.name) + std::to_string(info.index); });

// Uses nlohmann's strict parser as an independent judge of jsonQuoted, then checks that
// readJsonString agrees with it. The two bytes added after the ASCII range are one UTF-8
// character.
TEST(JsonText, EveryAsciiByteIsStrictJsonAndReadsBack) {
    std::string text;
    for (int c = 1; c < 0x80; ++c) text += static_cast<char>(c);
    text += "\xc3\xa9";
    const std::string json = jsonQuoted(text);
    // With exceptions switched off, bad input gives a discarded value, so the is_string check
    // fails and prints the text instead of the test ending in a throw.
    const nlohmann::json strict = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(strict.is_string()) << json;
    EXPECT_EQ(strict.get<std::string>(), text);
    size_t pos = 0;
    std::string back;
    ASSERT_TRUE(readJsonString(json, pos, back));
    // The position must end just past the closing quote, which lets a caller go on reading from
    // there.
    EXPECT_EQ(pos, json.size());
    EXPECT_EQ(back, text);
    // Pins the exact spelling: short escapes where JSON has them, and four lower-case hex digits
    // for other control bytes.
    EXPECT_EQ(jsonQuoted("\b\t\n\f\r\x01\x1f\"\\"), R"("\b\t\n\f\r\u0001\u001f\"\\")");
}

// The surrogate pair shows the arithmetic: 0x10000 + (0x3d << 10) + 0x200 is 0x1f600, which is f0
// 9f 98 80 in UTF-8.
TEST(JsonText, ReadsTheStandardEscapesAndRefusesBrokenOnes) {
    const std::pair<const char*, const char*> kGood[] = {
        {R"("a\/b")", "a/b"},
        {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\u0041")", "A"},
    };
    for (const auto& [json, want] : kGood) {
        size_t pos = 0;
        std::string got;
        EXPECT_TRUE(readJsonString(json, pos, got)) << json;
        EXPECT_EQ(got, want) << json;
    }
    // In order: an unknown escape, too few hex digits, a high surrogate alone, a low surrogate
    // alone, no closing quote, and a text that stops right after a backslash.
    for (const char* json : {R"("\q")", R"("\u00")", R"("\ud83d")", R"("\ude00")", "\"open", "\"ends\\"}) {
        size_t pos = 0;
        std::string got;
        EXPECT_FALSE(readJsonString(json, pos, got)) << json;
    }
}

// An empty want stands both for refused input and for empty input, because b64decode returns an
// empty vector in either case.
struct Base64Case {
    const char* name;
    std::string text;
    std::string want;
};
// Blanks, line ends and quotes around the text are tolerated, but a newline inside it is not. For
// padding, "QQ==" carries 12 bits, of which the first eight are 0x41, "A", and no zero bytes may
// follow. The last case gives its length explicitly because its first byte is NUL.
const Base64Case kBase64Cases[] = {
    {"three bytes", "QUJD", "ABC"},
    {"two padding characters", "QQ==", "A"},
    {"one padding character", "QUI=", "AB"},
    {"embedded newline fails", "QU\nJD", ""},
    {"quoted", "\"QUJD\"", "ABC"},
    {"surrounding blanks", "  QUJD \n", "ABC"},
    {"padding before trailing newline", "QQ==\r\n", "A"},
    {"padding before trailing dash", "QQ==-", "A"},
    {"length not a multiple of four", "QUJ", ""},
    {"character outside the alphabet", "QU*D", ""},
    {"empty", "", ""},
    {"binary bytes", "AP8A", std::string("\0\xff\0", 3)},
};

class Base64Decoding : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decoding, DecodesWithoutPaddingBytes) {
    const std::vector<uint8_t> got = b64decode(GetParam().text);
    EXPECT_EQ(std::string(got.begin(), got.end()), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(, Base64Decoding, ::testing::ValuesIn(kBase64Cases),
                         [](const auto& info) { return testName(info.param.name); });

// Returns 0 for a missing path, which the tests below use as proof of absence. A file with mode
// 0000 would look the same. lstat reports on a symlink itself, not on its target.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WriteFile, GivesTheModeAndLeavesNoTemporaryFile) {
    TempRoot root;
    ASSERT_EQ(::mkdir(root.at("/etc").c_str(), 0755), 0);
    // Under this umask a file merely created with 0644 would end up as 0600, so the loop passes
    // only if writeFile sets the mode regardless of the umask. The later rounds also cover
    // replacing a file that has another mode.
    const mode_t old = ::umask(0077);
    for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0755}}) {
        ASSERT_TRUE(writeFile("/etc/conf", "content " + std::to_string(mode), mode));
        EXPECT_EQ(modeOf(root.at("/etc/conf")), mode);
        EXPECT_EQ(nimbalos::test::readText(root.at("/etc/conf")), "content " + std::to_string(mode));
        EXPECT_EQ(modeOf(root.at("/etc/conf.tmp")), 0u);
    }
    ::umask(old);
}

TEST(WriteFile, IntoAMissingDirectoryLogsTheTemporaryPathAndLeavesNothing) {
    TempRoot root;
    LogCapture log;
    EXPECT_FALSE(writeFile("/etc/missing/conf", "x", 0600));
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot write " + root.at("/etc/missing/conf.tmp"), LOG_ERR))
        << log.dump();
    // Even /etc is absent, so writeFile does not create parent folders.
    EXPECT_EQ(modeOf(root.at("/etc")), 0u);
}

// A directory in the target's place lets the temporary be written beside it but makes the rename
// fail, even for root.
TEST(WriteFile, FailedRenameLogsBothPathsAndRemovesTheTemporaryFile) {
    TempRoot root;
    ASSERT_EQ(::mkdir(root.at("/etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.at("/etc/conf").c_str(), 0755), 0);
    nimbalos::test::writeText(root.at("/etc/conf/keep"), "x");
    LogCapture log;
    EXPECT_FALSE(writeFile("/etc/conf", "x", 0600));
    EXPECT_TRUE(log.contains("nimbalprofiled: rename failed: " + root.at("/etc/conf.tmp") + " -> " +
                                 root.at("/etc/conf"),
                             LOG_ERR))
        << log.dump();
    EXPECT_EQ(modeOf(root.at("/etc/conf.tmp")), 0u);
}

TEST(ReplaceFile, LeavesNoRecordOfItsTemporaryOnceDone) {
    TempRoot root;
    std::filesystem::create_directories(root.at("/etc"));
    std::filesystem::create_directories(root.at("/run/nimbalprofiled"));
    ASSERT_TRUE(writeFile("/etc/conf", "one", 0600));
    ASSERT_TRUE(writeFile("/etc/conf", "two", 0600));
    EXPECT_FALSE(writeFile("/etc/missing/conf", "x", 0600));
    const std::string pending = root.at("/run/nimbalprofiled/pending");
    // The folder may be missing altogether; what counts is that neither the successful writes nor
    // the failed one leave a record in it.
    if (std::filesystem::exists(pending)) {
        EXPECT_TRUE(std::filesystem::is_empty(pending));
    }
    EXPECT_EQ(nimbalos::test::readText(root.at("/etc/conf")), "two");
}

// A process killed between naming its temporary and renaming it leaves the
// temporary and its record; the next start removes the temporaries only.
TEST(ClearInterruptedWrites, RemovesRecordedTemporariesAndNothingElse) {
    TempRoot root;
    std::filesystem::create_directories(root.at("/etc"));
    const std::string pending = root.at("/run/nimbalprofiled/pending");
    std::filesystem::create_directories(pending);
    nimbalos::test::writeText(root.at("/etc/conf"), "old");
    nimbalos::test::writeText(root.at("/etc/conf.tmp"), "new, never renamed");
    nimbalos::test::writeText(root.at("/etc/other"), "not a temporary");
    // A record is a symlink whose target is the temporary. The three cover a leftover temporary, a
    // file that is no temporary, and a target already gone; all three records must disappear, but
    // only the first target.
    std::filesystem::create_symlink(root.at("/etc/conf.tmp"), pending + "/17.1");
    std::filesystem::create_symlink(root.at("/etc/other"), pending + "/17.2");
    std::filesystem::create_symlink(root.at("/etc/gone.tmp"), pending + "/17.3");
    clearInterruptedWrites();
    EXPECT_FALSE(std::filesystem::exists(root.at("/etc/conf.tmp")));
    EXPECT_EQ(nimbalos::test::readText(root.at("/etc/conf")), "old");
    EXPECT_EQ(nimbalos::test::readText(root.at("/etc/other")), "not a temporary");
    EXPECT_TRUE(std::filesystem::is_empty(pending));
}

TEST(ReplaceFile, ReportsTheErrorWithoutLogging) {
    TempRoot root;
    LogCapture log;
    WriteError why;
    EXPECT_FALSE(replaceFile("/nowhere/conf", "x", 0600, why));
    EXPECT_EQ(why.error, ENOENT);
    // False means the failure came before the rename step, here because the folder for the
    // temporary does not exist.
    EXPECT_FALSE(why.renaming);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// Replaces the command runner for one test.
class RecordingRunner {
public:
    // The installed lambda holds this, so the object must stay where it is while commands run. The
    // given status is returned for every command.
    explicit RecordingRunner(int status = 0) {
        setCommandRunner(nimbalos::test::statusRunner([this, status](const std::string& cmd) {
            mCommands.push_back(cmd);
            return status;
        }));
    }
    // Drops the lambda before mCommands goes away, so that no later command reaches a dead object.
    ~RecordingRunner() { setCommandRunner({}); }
    const std::vector<std::string>& commands() const { return mCommands; }

private:
    std::vector<std::string> mCommands;
};

TEST(NmReload, RunsTheFixedReloadCommandAndARefusalIsNoFailure) {
    // 256 is 1 << 8, the wait status of a command that exits with code 1.
    RecordingRunner runner(256);
    LogCapture log;
    StepReport report;
    {
        // The inner block ends the recording before the report is read.
        StepRecording recording(report);
        nmReload();
    }
    // NetworkManager serves ReloadConnections on its Settings object only.
    const std::string want =
        "dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager /org/freedesktop/NetworkManager/Settings "
        "org.freedesktop.NetworkManager.Settings.ReloadConnections";
    ASSERT_EQ(runner.commands(), std::vector<std::string>{want});
    EXPECT_EQ(report.reason, "");
    EXPECT_FALSE(log.contains("command failed")) << log.dump();
}

TEST(UuidUsable, RefusesEmptySlashAndNul) {
    EXPECT_TRUE(uuidUsable("0e4a-11"));
    // The explicit length keeps the NUL inside the string; without it the text would be just "a",
    // with nothing to refuse.
    for (const std::string& bad : std::vector<std::string>{"", "a/b", "/", std::string("a\0b", 3)})
        EXPECT_FALSE(uuidUsable(bad)) << bad;
}

TEST(MakeDirs, CreatesMissingParentsInsideTheRoot) {
    TempRoot root;
    ASSERT_TRUE(makeDirs("/etc/a/b/c", 0700));
    EXPECT_EQ(modeOf(root.at("/etc/a/b/c")), 0700u);
    // Repeating the call on an existing folder succeeds, whereas a regular file in a parent's
    // place makes it fail.
    EXPECT_TRUE(makeDirs("/etc/a/b/c", 0700));
    nimbalos::test::writeText(root.at("/etc/file"), "x");
    EXPECT_FALSE(makeDirs("/etc/file/sub", 0700));
}

// The administrator's file survives any number of take-overs and comes back
// with its mode; a file the daemon created goes again.
TEST(KeepOriginal, RestoresTheFirstVersionOrRemovesWhatWasAbsent) {
    TempRoot root;
    ASSERT_TRUE(makeDirs("/etc/ldap", 0755));
    nimbalos::test::writeText(root.at("/etc/ldap/ldap.conf"), "site\n");
    ::chmod(root.at("/etc/ldap/ldap.conf").c_str(), 0640);
    // In the second round the file already holds "managed 0". keepOriginal must leave the first
    // record alone, or the restore would bring back managed text instead of "site".
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(keepOriginal("/etc/ldap/ldap.conf"));
        ASSERT_TRUE(writeFile("/etc/ldap/ldap.conf", "managed " + std::to_string(i), 0644));
    }
    // Nothing exists here yet, so the absence itself is recorded, and restoring later means
    // deleting the file.
    ASSERT_TRUE(keepOriginal("/etc/ldap/new.conf"));
    ASSERT_TRUE(writeFile("/etc/ldap/new.conf", "managed", 0644));
    // A name that escapes like another's record does not meet it.
    ASSERT_TRUE(keepOriginal("/etc/ldap/ldap.conf%absent"));

    ASSERT_TRUE(restoreOriginal("/etc/ldap/ldap.conf"));
    EXPECT_EQ(nimbalos::test::readText(root.at("/etc/ldap/ldap.conf")), "site\n");
    EXPECT_EQ(modeOf(root.at("/etc/ldap/ldap.conf")), 0640u);
    ASSERT_TRUE(restoreOriginal("/etc/ldap/new.conf"));
    EXPECT_FALSE(fileExists("/etc/ldap/new.conf"));
    ASSERT_TRUE(restoreOriginal("/etc/ldap/ldap.conf%absent"));
    // Without a record the file stays.
    ASSERT_TRUE(writeFile("/etc/ldap/ldap.conf", "later", 0644));
    // The earlier restore used up the record, so this call succeeds without touching the file.
    EXPECT_TRUE(restoreOriginal("/etc/ldap/ldap.conf"));
    EXPECT_EQ(nimbalos::test::readText(root.at("/etc/ldap/ldap.conf")), "later");
    // Removal works only on an empty folder, so this also shows that each restore cleared its own
    // record.
    removeDirIfEmpty("/var/lib/nimbalprofiled/originals");
    EXPECT_FALSE(fileExists("/var/lib/nimbalprofiled/originals"));
}

TEST(RemoveFile, AMissingFileIsNotAnError) {
    TempRoot root;
    // Not even /etc exists at this point, so a missing parent counts as already removed too.
    EXPECT_TRUE(removeFile("/etc/none"));
    ASSERT_EQ(::mkdir(root.at("/etc").c_str(), 0755), 0);
    nimbalos::test::writeText(root.at("/etc/f"), "x");
    EXPECT_TRUE(fileExists("/etc/f"));
    EXPECT_TRUE(removeFile("/etc/f"));
    EXPECT_FALSE(fileExists("/etc/f"));
}

}  // namespace
