/*
 * Profiles are saved through ProfileStore and the results are judged twice: by looking straight at
 * the files below a test root, and by loading them back through the same store or a second one
 * started on the same disk. A test first needs a StoreRoot and a store that has run load(); after
 * that it may damage, replace or plant files by hand before the next load or refresh. The later
 * tests imitate a save cut short by writing the ".next" files and the commit record themselves, so
 * they depend on the exact file names and on the order in kVersionFiles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <regex>
#include <sys/stat.h>

#include "ProfileStore.h"
#include "StoreTestSupport.h"

using namespace nimbalos::profile;
using nimbalos::test::expectStoredCopy;
using nimbalos::test::LogCapture;
using nimbalos::test::parseOrFail;
using nimbalos::test::readText;
using nimbalos::test::StoreRoot;
using nimbalos::test::writeText;

namespace {

// lstat judges a symbolic link itself, not its target. The mask drops the file type and keeps the
// permission bits, and a path that does not exist gives 0, which is why tests below compare with
// 0u to say that a file is gone.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A profile without payloads, for tests that care only about the uuid or set the other fields
// themselves.
ParsedProfile minimal(const std::string& uuid) {
    ParsedProfile p;
    p.id = "com.example.wifi";
    p.uuid = uuid;
    p.scope = "system";
    return p;
}

// GoogleTest takes only letters, digits and underscores in parameter names, so "colon blank"
// becomes "colon_blank". Two case names must still differ after this. The cast is needed because
// isalnum is undefined for negative char values.
std::string testName(const std::string& name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// The root is declared before the store, so it is set up first and torn down last, and the store
// never outlives the directory it works on.
class ProfileStoreTest : public ::testing::Test {
protected:
    void SetUp() override { store.load(); }
    // A store started afresh on the same disk, as after a restart.
    ProfileStore restarted() const {
        // Nothing but the disk is shared with the fixture's store, so whatever this one knows was
        // read from files.
        ProfileStore fresh;
        fresh.load();
        return fresh;
    }

    StoreRoot root;
    ProfileStore store;
};

TEST_F(ProfileStoreTest, FreshSystemGetsPrivateDirectoriesAndLogsZero) {
    // SetUp has already loaded a store in the fixture's root, so a second root gives a first start
    // whose log line can still be captured.
    StoreRoot other;
    LogCapture log;
    ProfileStore s;
    s.load();
    EXPECT_EQ(modeOf(other.at("/var/lib/nimbalprofiled")), 0700u);
    EXPECT_EQ(modeOf(other.store()), 0700u);
    EXPECT_TRUE(log.contains("nimbalprofiled: loaded 0 profiles", LOG_INFO)) << log.dump();
    EXPECT_TRUE(s.listUuids().empty());
}

TEST_F(ProfileStoreTest, WritesTheSummaryAsExactlyTenLines) {
    ASSERT_TRUE(store.save(minimal("A1")));
    // The whole text is compared, including the blank that stays after the colon of an empty
    // value. minimal() sets no removal mode, and the summary still says free.
    EXPECT_EQ(readText(root.store("A1/profile.yml")),
              "version: 1\nid: com.example.wifi\nuuid: A1\nscope: system\nmeta:\n  name: \n  description: \n"
              "  organization: \nlifecycle:\n  removal: free\n");
}

TEST_F(ProfileStoreTest, EveryFileIsPrivateAndNoTemporaryFileStays) {
    ParsedProfile p = parseOrFail(
        "id: x\nuuid: M1\npayloads:\n  - {type: removal-password, uuid: r1, password: pw}\n"
        "  - {type: wifi, uuid: w1, password: wifikey}\n");
    ASSERT_TRUE(store.save(p));
    EXPECT_EQ(modeOf(root.store("M1")), 0700u);
    // The exact list matters: a leftover temporary, ".next" file or commit record would fail it.
    // removal_hash.bin is there because of the removal-password payload.
    const auto files = nimbalos::test::listDir(root.store("M1"));
    EXPECT_EQ(files, (std::vector<std::string>{"meta.json", "payloads.yml", "profile.yml", "removal_hash.bin"}));
    for (const std::string& f : files) EXPECT_EQ(modeOf(root.store("M1/" + f)), 0600u) << f;
    EXPECT_EQ(modeOf(root.store("index.json")), 0600u);
    EXPECT_EQ(nimbalos::test::listDir(root.store()), (std::vector<std::string>{"M1", "index.json"}));
}

struct AwkwardCase {
    const char* name;
    std::string value;
};
// Written bare, many of these would change in YAML: "Office: Floor 2" would no longer be a plain
// text, "Wifi #3" would lose everything from the hash on, and "~" or "null" would read as no
// value. The line separator is split into two literals because "\xa8b" would be taken as one
// longer hex escape.
const AwkwardCase kAwkward[] = {
    {"colon blank", "Office: Floor 2"},
    {"blank hash", "Wifi #3"},
    {"double quote", "the \"best\" one"},
    {"single quote", "it's"},
    {"leading blanks", "  indented"},
    {"trailing blank", "trailing "},
    {"line break", "two\nlines"},
    {"trailing line break", "line\n"},
    {"carriage return and tab", "a\rb\tc"},
    {"backslash", "C:\\path\\"},
    {"dash blank", "- item"},
    {"question mark", "? key"},
    {"leading colon", ":x"},
    {"trailing colon", "x:"},
    {"brackets", "[a, b]"},
    {"braces", "{a: b}"},
    {"anchor", "&anchor"},
    {"alias", "*alias"},
    {"tag", "!tag"},
    {"literal", "|"},
    {"folded", ">"},
    {"percent", "%YAML"},
    {"at", "@home"},
    {"backtick", "`cmd`"},
    {"comment", "# not a comment"},
    {"document end", "..."},
    {"document start", "---"},
    {"tilde", "~"},
    {"null word", "null"},
    {"utf8", "B\xc3\xbcro \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80"},
    {"line separator",
     "a\xe2\x80\xa8"
     "b"},
    {"control byte", "bell\x07"},
    {"only blanks", "   "},
    {"plain words", "Office Wi-Fi (main), floor 2"},
};

class SummaryQuoting : public ::testing::TestWithParam<AwkwardCase> {};

// The same value goes into six fields, so scope and removal also have to carry text that is no
// known word for them.
TEST_P(SummaryQuoting, ReadsBackUnchangedAfterARestart) {
    StoreRoot root;
    ProfileStore store;
    store.load();
    ParsedProfile p = minimal("Q1");
    p.meta.name = GetParam().value;
    p.meta.description = GetParam().value;
    p.meta.organization = GetParam().value;
    p.scope = GetParam().value;
    p.lifecycle.removal = GetParam().value;
    // The prefix puts the value in the middle of a text: "# not a comment" becomes "id # not a
    // comment", where the blank before the hash would start a comment in a bare value.
    p.id = "id " + GetParam().value;
    ASSERT_TRUE(store.save(p));
    const std::string summary = readText(root.store("Q1/profile.yml"));
    // Still ten line breaks for "two\nlines": a break inside a value has to be written as an
    // escape, or each field holding one would add a line.
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 10) << summary;

    ProfileStore fresh;
    fresh.load();
    ParsedProfile got;
    ASSERT_TRUE(fresh.load("Q1", got)) << summary;
    EXPECT_EQ(got.meta.name, p.meta.name) << summary;
    EXPECT_EQ(got.meta.description, p.meta.description);
    EXPECT_EQ(got.meta.organization, p.meta.organization);
    EXPECT_EQ(got.scope, p.scope);
    EXPECT_EQ(got.lifecycle.removal, p.lifecycle.removal);
    EXPECT_EQ(got.id, p.id);
}

INSTANTIATE_TEST_SUITE_P(, SummaryQuoting, ::testing::ValuesIn(kAwkward),
                         [](const auto& info) { return testName(info.param.name); });

TEST_F(ProfileStoreTest, TheLifecycleExpiryReadsBackAfterARestart) {
    struct ExpiryCase {
        const char* uuid;
        const char* expiresAt;
        int64_t expiresAfter;
    };
    // A fixed time, a lifetime in seconds, both together, and neither. An empty text and a zero
    // mean that the profile has no such limit.
    const ExpiryCase cases[] = {{"E1", "2027-03-01T12:00:00Z", 0},
                                {"E2", "", 3600},
                                {"E3", "2027-03-01T12:00:00+02:00", 60},
                                {"E4", "", 0}};
    for (const ExpiryCase& c : cases) {
        ParsedProfile p = minimal(c.uuid);
        p.lifecycle.removal = "free";
        p.lifecycle.expiresAt = c.expiresAt;
        p.lifecycle.expiresAfterSeconds = c.expiresAfter;
        ASSERT_TRUE(store.save(p));
    }
    const ProfileStore fresh = restarted();
    for (const ExpiryCase& c : cases) {
        ParsedProfile got;
        ASSERT_TRUE(fresh.load(c.uuid, got)) << readText(root.store(std::string(c.uuid) + "/profile.yml"));
        // The text comes back as it was written; the +02:00 of E3 is not turned into UTC.
        EXPECT_EQ(got.lifecycle.expiresAt, c.expiresAt) << c.uuid;
        EXPECT_EQ(got.lifecycle.expiresAfterSeconds, c.expiresAfter) << c.uuid;
        EXPECT_EQ(got.lifecycle.removal, "free") << c.uuid;
    }
    // Without expiry the summary is what it always was.
    const std::string plain = readText(root.store("E4/profile.yml"));
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 10) << plain;
}

// The round trip alone would also pass if every value were quoted. The searches include the line
// breaks on both sides, so a quoted value would not match.
TEST_F(ProfileStoreTest, PlainValuesStayPlainInTheSummary) {
    ParsedProfile p = minimal("0e4a2b7c-1d2e-4f00-9abc-def012345678");
    p.meta.name = "Office Wi-Fi";
    ASSERT_TRUE(store.save(p));
    const std::string summary = readText(root.store(p.uuid + "/profile.yml"));
    EXPECT_NE(summary.find("\nuuid: 0e4a2b7c-1d2e-4f00-9abc-def012345678\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\n  name: Office Wi-Fi\n"), std::string::npos) << summary;
}

TEST_F(ProfileStoreTest, DiscoveryListsOnlyDirectoriesWithASummary) {
    ASSERT_TRUE(store.save(minimal("P1")));
    writeText(root.store("stray.txt"), "x");
    ::mkdir(root.store("empty").c_str(), 0700);
    ::mkdir(root.store("bare").c_str(), 0700);
    // Of the four entries, stray.txt is no directory and "empty" has no summary, so neither
    // counts. "bare" has a summary and nothing else, which is enough to be listed.
    writeText(root.store("bare/profile.yml"), "id: b\nuuid: bare\n");

    LogCapture log;
    ProfileStore fresh = restarted();
    auto uuids = fresh.listUuids();
    // Sorted first, because the order in which start-up finds directories is not part of what is
    // tested.
    std::sort(uuids.begin(), uuids.end());
    EXPECT_EQ(uuids, (std::vector<std::string>{"P1", "bare"}));
    EXPECT_TRUE(log.contains("nimbalprofiled: loaded 2 profiles", LOG_INFO));

    ParsedProfile got;
    ASSERT_TRUE(fresh.load("bare", got));
    // The trust level is kept in meta.json; without that file the profile counts as unsigned.
    EXPECT_EQ(got.trustLevel, SignatureVerifier::UNSIGNED);
}

TEST_F(ProfileStoreTest, MetaCarriesTrustAndPayloadCountAndTrustReadsBack) {
    ParsedProfile p = parseOrFail(
        "id: x\nuuid: T1\npayloads:\n  - {type: wifi, uuid: a}\n  - {type: vpn, uuid: b}\n  - {type: cert, uuid: c}\n");
    p.trustLevel = SignatureVerifier::TRUSTED;
    const long long before = time(nullptr);
    ASSERT_TRUE(store.save(p));
    const std::string meta = readText(root.store("T1/meta.json"));
    std::smatch m;
    // The pattern has to match the whole file, so key order and the absence of blanks are fixed
    // too. Only the install time is open: 2 stands for TRUSTED and 3 counts the payloads above.
    ASSERT_TRUE(std::regex_match(meta, m, std::regex(R"(\{"installedAt":(-?\d+),"trustLevel":2,"payloadCount":3\})")))
        << meta;
    EXPECT_GE(std::stoll(m[1]), before);

    ParsedProfile got;
    ASSERT_TRUE(restarted().load("T1", got));
    EXPECT_EQ(got.trustLevel, SignatureVerifier::TRUSTED);
    // Each level is saved over the one before under the same uuid, so a meta.json left from an
    // earlier save would show up as the wrong level.
    for (auto level : {SignatureVerifier::UNSIGNED, SignatureVerifier::UNVERIFIED}) {
        p.trustLevel = level;
        ASSERT_TRUE(store.save(p));
        ParsedProfile again;
        ASSERT_TRUE(store.load("T1", again));
        EXPECT_EQ(again.trustLevel, level);
    }
}

TEST_F(ProfileStoreTest, IndexFollowsInstallsAndRemovals) {
    ASSERT_TRUE(store.save(minimal("U1")));
    ASSERT_TRUE(store.save(minimal("U2")));
    // Saving U1 a second time neither adds an entry nor moves it behind U2.
    ASSERT_TRUE(store.save(minimal("U1")));
    EXPECT_EQ(readText(root.store("index.json")), "[\"U1\",\"U2\"]");
    EXPECT_EQ(store.listUuids(), (std::vector<std::string>{"U1", "U2"}));
    store.remove("U1");
    EXPECT_EQ(readText(root.store("index.json")), "[\"U2\"]");
    store.remove("U2");
    // Removing the last profile leaves an empty list in the index and does not delete the file.
    EXPECT_EQ(readText(root.store("index.json")), "[]");
    EXPECT_TRUE(store.listUuids().empty());
    EXPECT_EQ(nimbalos::test::listDir(root.store()), std::vector<std::string>{"index.json"});
}

TEST_F(ProfileStoreTest, IndexEscapesQuoteBackslashAndLineFeed) {
    // The uuid holds no slash and no zero byte, so it can name a directory and is accepted. In the
    // index the quote and the backslash each gain a backslash, and the line feed becomes a
    // backslash followed by n.
    ASSERT_TRUE(store.save(minimal("a\"b\\c\nd")));
    EXPECT_EQ(readText(root.store("index.json")), "[\"a\\\"b\\\\c\\nd\"]");
}

TEST_F(ProfileStoreTest, RemoveTakesTheWholeDirectoryAndLeavesForeignFiles) {
    ParsedProfile p = parseOrFail("id: x\nuuid: R1\npayloads:\n  - {type: removal-password, uuid: r, password: pw}\n");
    ASSERT_TRUE(store.save(p));
    // A temporary under one of the store's own names does not keep the directory alive; it goes
    // along with the rest.
    writeText(root.store("R1/meta.json.tmp"), "half");
    store.remove("R1");
    EXPECT_EQ(modeOf(root.store("R1")), 0u);
    ParsedProfile got;
    EXPECT_FALSE(store.load("R1", got));

    ASSERT_TRUE(store.save(minimal("R2")));
    // A name the store does not know is left alone, and so its directory stays too. With the
    // summary gone, a restart no longer lists R2 all the same.
    writeText(root.store("R2/foreign"), "keep");
    store.remove("R2");
    EXPECT_EQ(nimbalos::test::listDir(root.store("R2")), std::vector<std::string>{"foreign"});
    EXPECT_TRUE(restarted().listUuids().empty());
}

// The password is pasted in as raw YAML, so the caller brings any quotes it needs: "\"S3cret pw\""
// yields the password S3cret pw.
ParsedProfile withPassword(const std::string& uuid, const std::string& yamlPassword) {
    return parseOrFail("id: x\nuuid: " + uuid +
                       "\nlifecycle: {removal: password}\npayloads:\n"
                       "  - {type: removal-password, uuid: r, password: " +
                       yamlPassword + "}\n");
}

TEST_F(ProfileStoreTest, RemovalHashAcceptsOnlyThePassword) {
    ASSERT_TRUE(store.save(withPassword("H1", "\"S3cret pw\"")));
    const std::string hash = readText(root.store("H1/removal_hash.bin"));
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{96}"))) << hash;
    EXPECT_TRUE(store.checkRemovalPassword("H1", "S3cret pw"));
    // Near misses: another case, the YAML quotes taken as part of the password, a trailing blank,
    // nothing, and a mere beginning of it.
    for (const char* wrong : {"s3cret pw", "S3CRET PW", "\"S3cret pw\"", "S3cret pw ", "", "S3cret"})
        EXPECT_FALSE(store.checkRemovalPassword("H1", wrong)) << wrong;
    // A uuid that was never saved gets a plain refusal.
    EXPECT_FALSE(store.checkRemovalPassword("H2", "S3cret pw"));
}

TEST_F(ProfileStoreTest, ReplacingVersionWithoutPasswordDropsTheOldHash) {
    ASSERT_TRUE(store.save(withPassword("H1", "old-pw")));
    ASSERT_TRUE(store.save(minimal("H1")));
    // The hash file has to go together with the version that brought it, or the old password would
    // still be accepted for a profile that has none.
    EXPECT_EQ(modeOf(root.store("H1/removal_hash.bin")), 0u);
    EXPECT_FALSE(restarted().checkRemovalPassword("H1", "old-pw"));
    ASSERT_TRUE(store.save(withPassword("H1", "new-pw")));
    EXPECT_TRUE(store.checkRemovalPassword("H1", "new-pw"));
    EXPECT_FALSE(store.checkRemovalPassword("H1", "old-pw"));
}

TEST_F(ProfileStoreTest, RemovalHashTakesTheDocumentsCharactersAsWritten) {
    // Inside YAML single quotes, backslash and double quote are ordinary characters. The password
    // is therefore back\slash "quoted", and the doubly escaped spelling below must fail.
    ASSERT_TRUE(store.save(withPassword("H1", "'back\\slash \"quoted\"'")));
    EXPECT_TRUE(store.checkRemovalPassword("H1", "back\\slash \"quoted\""));
    EXPECT_FALSE(store.checkRemovalPassword("H1", "back\\\\slash \\\"quoted\\\""));
}

TEST_F(ProfileStoreTest, RemovalHashOfAnotherLengthOrCaseFailsEveryCheck) {
    ASSERT_TRUE(store.save(withPassword("H1", "pw")));
    const std::string hash = readText(root.store("H1/removal_hash.bin"));
    ASSERT_TRUE(store.checkRemovalPassword("H1", "pw"));
    // Lengths of 95, 97 and 97 characters. The last case shows that a trailing line break is not
    // trimmed before the check.
    for (const std::string& damaged : {hash.substr(0, 95), hash + "0", hash + "\n"}) {
        writeText(root.store("H1/removal_hash.bin"), damaged);
        EXPECT_FALSE(store.checkRemovalPassword("H1", "pw")) << damaged.size();
    }
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A hash made of digits alone would look the same in upper case and prove nothing, so that is
    // ruled out first.
    ASSERT_NE(upper, hash);
    writeText(root.store("H1/removal_hash.bin"), upper);
    EXPECT_FALSE(store.checkRemovalPassword("H1", "pw"));
}

TEST_F(ProfileStoreTest, SaveFailsWhenTheRemovalHashCannotBeWritten) {
    ::mkdir(root.store("H1").c_str(), 0700);
    ::mkdir(root.store("H1/removal_hash.bin").c_str(), 0700);
    // A directory with something in it can be neither replaced by renaming a file onto it nor
    // removed by rmdir, so the hash cannot be put in place.
    writeText(root.store("H1/removal_hash.bin/x"), "");
    LogCapture log;
    EXPECT_FALSE(store.save(withPassword("H1", "pw")));
    // The text ends at the colon because the system's reason after it is left open.
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot write " + root.store("H1/removal_hash.bin") + ": ", LOG_ERR))
        << log.dump();
    EXPECT_TRUE(store.listUuids().empty());
    EXPECT_TRUE(restarted().listUuids().empty());
    // Start-up lists a directory by its summary, so a first save that fails must not leave one.
    EXPECT_EQ(modeOf(root.store("H1/profile.yml")), 0u);
}

TEST_F(ProfileStoreTest, SaveFailsAndListsNothingWhenTheDirectoryCannotBeMade) {
    writeText(root.store("F1"), "a file where the directory belongs");
    LogCapture log;
    EXPECT_FALSE(store.save(minimal("F1")));
    // The message names the first file below F1, not the directory: F1 is a plain file, so the
    // path through it fails with "Not a directory".
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot write " + root.store("F1/payloads.yml") + ": Not a directory",
                             LOG_ERR))
        << log.dump();
    EXPECT_TRUE(store.listUuids().empty());
}

TEST_F(ProfileStoreTest, RefusesUuidsThatNameNoEntry) {
    ::mkdir(root.at("/var/lib/nimbalprofiled/x").c_str(), 0700);
    // A complete profile waits at the place "../x" would reach, so a uuid used unchecked as a path
    // would find, change or delete it.
    writeText(root.at("/var/lib/nimbalprofiled/x/profile.yml"), "id: a\nuuid: b\n");
    // The length is given for "x\0y" because the literal would otherwise end at the zero byte. The
    // last two are names the store uses for its own index.
    for (const std::string& uuid : std::vector<std::string>{"../x", "..", ".", "", "a/b", std::string("x\0y", 3),
                                                            "index.json", "index.json.tmp"}) {
        SCOPED_TRACE(uuid);
        EXPECT_FALSE(store.save(minimal(uuid)));
        ParsedProfile got;
        EXPECT_FALSE(store.load(uuid, got));
        EXPECT_FALSE(store.checkRemovalPassword(uuid, "pw"));
        // remove() reports nothing here; that it touched nothing is checked after the loop.
        store.remove(uuid);
    }
    // Not even index.json exists, since no save got far enough to write it.
    EXPECT_EQ(nimbalos::test::listDir(root.store()), std::vector<std::string>{});
    EXPECT_EQ(readText(root.at("/var/lib/nimbalprofiled/x/profile.yml")), "id: a\nuuid: b\n");

    // A folder whose name is no UTF-8 text could never be named on the bus:
    // start-up does not list it, and leaves it alone.
    const std::string latin1 = root.store("caf\xe9");
    ::mkdir(latin1.c_str(), 0700);
    writeText(latin1 + "/profile.yml", "id: a\nuuid: b\n");
    EXPECT_EQ(restarted().listUuids(), std::vector<std::string>{});
    EXPECT_EQ(readText(latin1 + "/profile.yml"), "id: a\nuuid: b\n");
}

TEST_F(ProfileStoreTest, FindAnswersWhatTheDiskHeldAtTheLastRefresh) {
    EXPECT_EQ(store.find("C1"), nullptr);
    ParsedProfile p = parseOrFail("id: x\nuuid: C1\nmeta: {name: First}\npayloads:\n  - {type: wifi, uuid: a}\n");
    ASSERT_TRUE(store.save(p));
    // find() hands out a pointer to the store's own copy, so comparing addresses shows whether the
    // profile was read again. After a change, ask find() anew and do not go on using the old
    // pointer.
    const ParsedProfile* got = store.find("C1");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->meta.name, "First");
    ASSERT_EQ(got->payloads.size(), 1u);

    store.refresh();
    EXPECT_EQ(store.find("C1"), got) << "an unchanged profile is not read again";

    // Changes on disk by anyone but the store, each seen after the next refresh:
    // a file rewritten in place, a damaged payload file, the folder swapped.
    writeText(root.store("C1/profile.yml"), "id: x\nuuid: C1\nmeta: {name: Outside}\n");
    store.refresh();
    EXPECT_EQ(store.find("C1")->meta.name, "Outside");
    // Damaged payloads do not make the profile disappear: it stays findable with its summary and
    // an empty payload list.
    writeText(root.store("C1/payloads.yml"), "damaged");
    store.refresh();
    EXPECT_TRUE(store.find("C1")->payloads.empty());
    std::filesystem::rename(root.store("C1"), root.store("C1.old"));
    // The copy is a new directory under the old name. Without options, copy takes the files
    // directly inside, which is all C1 holds.
    std::filesystem::copy(root.store("C1.old"), root.store("C1"));
    writeText(root.store("C1/profile.yml"), "id: x\nuuid: C1\nmeta: {name: Swapped}\n");
    store.refresh();
    EXPECT_EQ(store.find("C1")->meta.name, "Swapped");
    std::filesystem::remove_all(root.store("C1.old"));

    p.meta.name = "Second";
    p.payloads.clear();
    // No refresh follows: the store's own save and remove show in find() at once.
    ASSERT_TRUE(store.save(p));
    got = store.find("C1");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->meta.name, "Second");
    EXPECT_TRUE(got->payloads.empty());
    store.remove("C1");
    EXPECT_EQ(store.find("C1"), nullptr);
}

TEST_F(ProfileStoreTest, LoadDoesNotOverwriteTheOutputOnFailure) {
    ParsedProfile got = minimal("keep");
    EXPECT_FALSE(store.load("missing", got));
    EXPECT_EQ(got.uuid, "keep");
}

// A plain function pointer is enough, since the lambdas in the table capture nothing.
struct DamageCase {
    const char* name;
    // Turns the payload file's text into the damaged one; null removes the file.
    std::string (*damage)(const std::string&);
};
// "cut before the last line" relies on the payload file having a line that starts with "id". If
// there were none, npos + 1 would wrap to 0 and the case would turn into the empty one.
const DamageCase kDamage[] = {
    {"missing", nullptr},
    {"empty", [](const std::string&) { return std::string(); }},
    {"cut in half", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
    {"cut before the last line", [](const std::string& t) { return t.substr(0, t.rfind("\n\"id\"") + 1); }},
    {"garbage", [](const std::string&) { return std::string("{{{ not: [yaml"); }},
    {"another profile",
     [](const std::string& t) {
         // The file stays well formed and only the first D1 in it becomes D2, so the refusal rests
         // on whose payloads they are, not on a parse error.
         std::string out = t;
         return out.replace(out.find("D1"), 2, "D2");
     }},
};

class DamagedPayloads : public ::testing::TestWithParam<DamageCase> {};

// D1 has two payloads, and every kind of damage gives none of them: a file cut in half must not
// yield the part that could still be read.
TEST_P(DamagedPayloads, LoadTheSummaryWithoutPayloadsAndOneWarning) {
    StoreRoot root;
    ProfileStore store;
    store.load();
    ParsedProfile p = parseOrFail(
        "id: x\nuuid: D1\nmeta: {name: Kept}\npayloads:\n  - {type: wifi, uuid: a, ssid: s}\n"
        "  - {type: vpn, uuid: b}\n");
    ASSERT_TRUE(store.save(p));
    const std::string file = root.store("D1/payloads.yml");
    if (GetParam().damage)
        writeText(file, GetParam().damage(readText(file)));
    else
        ::unlink(file.c_str());

    // Opened after the save, so that only the log lines of load() are counted.
    LogCapture log;
    ParsedProfile got;
    ASSERT_TRUE(store.load("D1", got));
    EXPECT_EQ(got.meta.name, "Kept");
    EXPECT_TRUE(got.payloads.empty());
    int warnings = 0;
    for (const auto& [priority, line] : log.lines()) warnings += priority == LOG_WARNING;
    EXPECT_EQ(warnings, 1) << log.dump();
    EXPECT_TRUE(log.contains("nimbalprofiled: payloads of D1 unreadable, loading it without payloads", LOG_WARNING));
}

INSTANTIATE_TEST_SUITE_P(, DamagedPayloads, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return testName(info.param.name); });

// Only the second version has a removal password, so the hash file and the answer for "pw2" tell
// which version is on disk.
const char kFirstVersion[] = "id: x\nuuid: V1\nmeta: {name: First}\npayloads:\n  - {type: wifi, uuid: a, ssid: one}\n";
const char kSecondVersion[] =
    "id: x\nuuid: V1\nmeta: {name: Second}\nlifecycle: {removal: password}\npayloads:\n"
    "  - {type: removal-password, uuid: r, password: pw2}\n  - {type: ethernet, uuid: b}\n";
// The order matters: CutShort::renamed counts from the front of this list, so the summary is the
// last file to be renamed.
const char* const kVersionFiles[] = {"payloads.yml", "meta.json", "removal_hash.bin", "profile.yml"};

std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// A save of a new version cut short at some point: the files it had written
// by then, whether its commit record was, and how many renames it had done.
struct CutShort {
    const char* name;
    bool recorded;
    int renamed;
    bool secondWins;
};
// The record decides: secondWins equals recorded in every row. Without it the ".next" files are
// dropped and the first version stays; with it the restart does the renames still open, in the
// last row only that of profile.yml.
const CutShort kCutShort[] = {
    {"files written, no record", false, 0, false},
    {"record written, nothing renamed", true, 0, true},
    {"record written, payloads renamed", true, 1, true},
    {"record written, all but the summary renamed", true, 3, true},
};

// WithParamInterface adds just the parameter. TestWithParam would bring in ::testing::Test a
// second time beside the fixture.
class CutShortSave : public ProfileStoreTest, public ::testing::WithParamInterface<CutShort> {};

TEST_P(CutShortSave, ReadsBackAsOneWholeVersionAfterTheRestart) {
    const CutShort& c = GetParam();
    std::map<std::string, std::string> second;
    ParsedProfile stored[2];
    // The second version is saved first only to collect its files and its loaded form. Saving the
    // first one over it then gives the state an update starts from, without a hash file.
    ASSERT_TRUE(store.save(parseOrFail(kSecondVersion)));
    ASSERT_TRUE(store.load("V1", stored[1]));
    for (const char* name : kVersionFiles) second[name] = readText(root.store(std::string("V1/") + name));
    ASSERT_TRUE(store.save(parseOrFail(kFirstVersion)));
    ASSERT_TRUE(store.load("V1", stored[0]));

    std::string record;
    for (const char* name : kVersionFiles) {
        writeText(root.store(std::string("V1/") + name + ".next"), second[name]);
        // The record is a list of file names, each ended by a line break.
        record += std::string(name) + "\n";
    }
    if (c.recorded) writeText(root.store("V1/commit"), record);
    // Killed while the record was being written: its temporary is all there is of it.
    else
        writeText(root.store("V1/commit.tmp"), record);
    for (int i = 0; i < c.renamed; ++i) {
        const std::string file = root.store(std::string("V1/") + kVersionFiles[i]);
        ASSERT_EQ(::rename((file + ".next").c_str(), file.c_str()), 0);
    }

    ProfileStore fresh = restarted();
    ParsedProfile got;
    ASSERT_TRUE(fresh.load("V1", got));
    expectStoredCopy(got, stored[c.secondWins ? 1 : 0]);
    EXPECT_EQ(fresh.checkRemovalPassword("V1", "pw2"), c.secondWins);
    // The set is exact, so a remaining ".next" file, commit record or commit.tmp fails the test
    // whichever version won.
    std::set<std::string> want = {"payloads.yml", "meta.json", "profile.yml"};
    if (c.secondWins) want.insert("removal_hash.bin");
    EXPECT_EQ(filesIn(root.store("V1")), want);
}

INSTANTIATE_TEST_SUITE_P(, CutShortSave, ::testing::ValuesIn(kCutShort),
                         [](const auto& info) { return testName(info.param.name); });

// Every name the store writes besides its files: the temporary of each
// file and of its next version, and the next version of the commit record.
std::vector<std::string> staleNames() {
    std::vector<std::string> out;
    for (const char* name : {"payloads.yml", "meta.json", "removal_hash.bin", "profile.yml", "commit"})
        for (const char* tail : {".tmp", ".next.tmp"}) out.push_back(std::string(name) + tail);
    out.push_back("commit.next");
    return out;
}

// Without /run/nimbalprofiled (the test's root has none) nothing records
// which temporaries a killed process left; the start finds them by name.
TEST_F(ProfileStoreTest, AStartRemovesEveryStaleTemporaryAndEveryFolderLeftWithOnlyThose) {
    ASSERT_FALSE(std::filesystem::exists(root.at("/run/nimbalprofiled")));
    ParsedProfile first;
    ASSERT_TRUE(store.save(parseOrFail(kSecondVersion)));
    ASSERT_TRUE(store.load("V1", first));
    ::mkdir(root.store("gone").c_str(), 0700);
    for (const std::string& name : staleNames()) {
        writeText(root.store("V1/" + name), "stale");
        writeText(root.store("gone/" + name), "stale");
    }
    writeText(root.store("index.json.tmp"), "[");

    ProfileStore fresh = restarted();
    EXPECT_EQ(fresh.listUuids(), std::vector<std::string>{"V1"});
    ParsedProfile got;
    ASSERT_TRUE(fresh.load("V1", got));
    expectStoredCopy(got, first);
    EXPECT_TRUE(fresh.checkRemovalPassword("V1", "pw2"));
    EXPECT_EQ(filesIn(root.store("V1")),
              (std::set<std::string>{"payloads.yml", "meta.json", "removal_hash.bin", "profile.yml"}));
    EXPECT_EQ(filesIn(root.store()), (std::set<std::string>{"V1", "index.json"}));
}

TEST_F(ProfileStoreTest, AFailedSaveOfANewVersionKeepsTheOldOneWhole) {
    ParsedProfile first;
    ASSERT_TRUE(store.save(parseOrFail(kFirstVersion)));
    ASSERT_TRUE(store.load("V1", first));
    ::mkdir(root.store("V1/meta.json.next").c_str(), 0700);
    // The file inside keeps the directory from being cleared away, so the new meta.json cannot be
    // prepared under its ".next" name.
    writeText(root.store("V1/meta.json.next/x"), "");
    LogCapture log;
    EXPECT_FALSE(store.save(parseOrFail(kSecondVersion)));
    // The message gives the final name, not the ".next" one that was blocked.
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot write " + root.store("V1/meta.json") + ": ", LOG_ERR))
        << log.dump();
    ProfileStore again = restarted();
    // The running store and a restarted one must agree: a failed save may change neither memory
    // nor disk.
    for (ProfileStore* s : {&store, &again}) {
        ParsedProfile got;
        ASSERT_TRUE(s->load("V1", got));
        expectStoredCopy(got, first);
        EXPECT_FALSE(s->checkRemovalPassword("V1", "pw2"));
    }
    // Only the planted directory is left over. No other ".next" file remains, so what the failed
    // save had already written is taken back.
    EXPECT_EQ(filesIn(root.store("V1")),
              (std::set<std::string>{"payloads.yml", "meta.json", "profile.yml", "meta.json.next"}));
}

}  // namespace
