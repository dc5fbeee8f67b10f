// The daemon's methods over the real bus: install, list, info, queries and
// removal for every kind of document, the signing rule, the removal policies,
// re-installing, and who may call what.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

using nlohmann::json;

// How a profile document is wrapped before it is offered to the daemon. document() turns a value
// into the bytes to send, and kindName() into the text used in uuids, test names and the expected
// trust level.
enum class Kind { UNSIGNED, UNVERIFIED, TRUSTED };

// Wraps the YAML in an envelope from one of the two test signers. UNSIGNED falls to the default
// branch and goes out as the plain YAML bytes.
Bytes document(Kind kind, const std::string& yaml) {
    switch (kind) {
        case Kind::TRUSTED: return Signers::instance().trusted(yaml);
        case Kind::UNVERIFIED: return Signers::instance().untrusted(yaml);
        default: return toBytes(yaml);
    }
}

// These words do double duty: RoundTrip compares them with the trustLevel text in the
// GetProfileInfo reply, and gtest takes them as parameter names. A new one must therefore match
// the daemon's wording and hold just letters, digits and underscores.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::TRUSTED: return "trusted";
        case Kind::UNVERIFIED: return "unverified";
        default: return "unsigned";
    }
}

// Reads the daemon's stored file directly, so a test can check what was written to disk apart from
// what the bus reports.
std::string metaJson(const std::string& uuid) {
    return readText(std::string(kStatePath) + "/profiles/" + uuid + "/meta.json");
}

bool profileDirExists(const std::string& uuid) {
    return std::filesystem::exists(std::string(kStatePath) + "/profiles/" + uuid);
}

// The order matters, as the round trip expects F1 applied before R1 and reverted after it. The
// family name carries escaped quotes, so it has to survive YAML unescaping on the way in and JSON
// escaping on the way out.
const std::vector<PayloadSpec> kStubPayloads = {
    {"font", "F1", "    family: \"Sans \\\"Serif\\\"\"\n    sizes: [10, 12]\n"},
    {"restrictions", "R1", "    camera: false\n"},
};

class RoundTrip : public DaemonTest, public ::testing::WithParamInterface<Kind> {};

// Takes one document through its whole life: install, list, info, typed query, removal, and then
// the absence of both its folder and its entry. The uuid includes the kind, for example
// round-trip-unverified, which keeps the log lines of the three runs apart.
TEST_P(RoundTrip, InstallListInfoQueriesRemove) {
    const Kind kind = GetParam();
    const std::string uuid = std::string("round-trip-") + kindName(kind);
    const std::string uuidText = uuid;
    const std::string yaml = profileYaml(uuid, kStubPayloads, "", "Say \"hello\" profile");
    ASSERT_EQ(install(document(kind, yaml)), uuid);
    // The log is read apart from the bus reply, so the closing line of the install is awaited
    // before the apply lines are compared.
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled: installed profile uuid=" + uuid)) << mLog.dump();
    EXPECT_EQ(daemonLines(mLog, "[StubHandler] apply"),
              (std::vector<std::string>{"[StubHandler] apply type=font uuid=F1",
                                        "[StubHandler] apply type=restrictions uuid=R1"}));

    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{uuid});

    BusReply info = mBus.call("GetProfileInfo", {uuidText});
    ASSERT_TRUE(info.ok) << info.describe();
    const json j = json::parse(info.text());
    EXPECT_EQ(j["uuid"], uuid);
    EXPECT_EQ(j["id"], "com.example.test." + uuid);
    EXPECT_EQ(j["name"], "Say \"hello\" profile");
    EXPECT_EQ(j["organization"], "Example Ltd");
    EXPECT_EQ(j["scope"], "system");
    EXPECT_EQ(j["removal"], "free");
    // True for any signed document, including one whose signer is not trusted. The kinds with a
    // signature are told apart by trustLevel below.
    EXPECT_EQ(j["trusted"], kind != Kind::UNSIGNED);
    EXPECT_EQ(j["payloadCount"], 2);
    EXPECT_EQ(j["trustLevel"], kindName(kind));
    // The store keeps the level as a number while the reply gives it as a word: trusted is 2,
    // unverified 1 and unsigned 0.
    const int trustLevel = kind == Kind::TRUSTED ? 2 : kind == Kind::UNVERIFIED ? 1 : 0;
    // A plain substring search, so it relies on meta.json having no space after the colon.
    EXPECT_NE(metaJson(uuid).find("\"trustLevel\":" + std::to_string(trustLevel)), std::string::npos);

    BusReply fonts = mBus.call("GetPayloadsOfType", {std::string("font")});
    ASSERT_TRUE(fonts.ok) << fonts.describe();
    // The raw text is compared, not parsed JSON, which pins the key order, the escaping of the
    // quotes and the fact that YAML numbers come back as strings: sizes 10 and 12 are "10" and
    // "12".
    EXPECT_EQ(fonts.text(),
              "[{\"profileUuid\":\"" + uuid +
                  "\",\"payloadUuid\":\"F1\",\"family\":\"Sans \\\"Serif\\\"\",\"sizes\":[\"10\",\"12\"]}]");
    // Types match by exact case, and a type that no payload has gives an empty array instead of an
    // error.
    EXPECT_EQ(mBus.call("GetPayloadsOfType", {std::string("FONT")}).text(), "[]");
    // Neither stub payload is of type mdm or kiosk, so both flags are false and the server URL is
    // an empty string, not an error.
    EXPECT_FALSE(mBus.call("IsDeviceManaged").boolean());
    EXPECT_FALSE(mBus.call("IsSupervised").boolean());
    EXPECT_EQ(mBus.call("GetMdmServerUrl").text(), "");

    BusReply removed = mBus.call("RemoveProfile", {uuidText});
    ASSERT_TRUE(removed.ok) << removed.describe();
    // An empty D-Bus signature means the reply carries no values; success is the reply itself.
    EXPECT_EQ(removed.signature, "");
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled: removed profile uuid=" + uuid)) << mLog.dump();
    // Payloads are undone in the reverse of the order they were applied in.
    EXPECT_EQ(daemonLines(mLog, "[StubHandler] revert"),
              (std::vector<std::string>{"[StubHandler] revert type=restrictions uuid=R1",
                                        "[StubHandler] revert type=font uuid=F1"}));
    EXPECT_TRUE(mBus.call("ListProfiles").strings().empty());
    EXPECT_FALSE(profileDirExists(uuid));
    EXPECT_EQ(mBus.call("GetProfileInfo", {uuidText}).errorText, "Not found: " + uuid);
}

// With an empty prefix the test names start at the suite name, and the lambda puts the kind at
// their end in place of an index.
INSTANTIATE_TEST_SUITE_P(, RoundTrip, ::testing::Values(Kind::UNSIGNED, Kind::UNVERIFIED, Kind::TRUSTED),
                         [](const auto& info) { return std::string(kindName(info.param)); });

// Every byte 0x01..0x1f, then a quote and a backslash, as YAML escapes and as
// the text they stand for.
std::string controlYaml() {
    std::string yaml = "\"";
    // Each escape is a backslash, an x and two hex digits, so with the terminating NUL it takes
    // five of the eight bytes.
    char hex[8];
    for (int c = 1; c < 0x20; ++c) {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        yaml += hex;
    }
    // Appends an escaped quote, an escaped backslash and the quote that closes the YAML scalar.
    return yaml + "\\\"\\\\\"";
}

// Must stay in step with controlYaml(): the same 31 control bytes in the same order, then the
// quote and the backslash, 33 bytes in all.
std::string controlText() {
    std::string text;
    for (int c = 1; c < 0x20; ++c) text += static_cast<char>(c);
    return text + "\"\\";
}

// Two lower-case digits a byte, high half first, as Python's bytes.hex() writes them; byte 0x1f
// gives "1f". The tests compare the two outputs directly.
std::string hexOf(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the shift in range: with a signed char, a byte of 0x80 or more would
    // be negative and index outside the digit table.
    for (unsigned char c : text) {
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    return out;
}

// Python's strict JSON parser reads `reply`; each of `values` (Python
// expressions on the parsed value `d`) comes back as the hex of its UTF-8
// bytes, one a line; "refused" when the reply is no JSON for it.
std::string strictlyRead(const std::string& reply, const std::string& values) {
    // The reply goes through a file instead of the command line, so its quotes, backslashes and
    // control bytes never meet the shell.
    TempDir dir;
    writeText(dir.path() + "/reply.json", reply);
    writeText(dir.path() + "/read.py",
              "import json, sys\n"
              "try:\n"
              "    d = json.loads(open(sys.argv[1], encoding='utf-8').read(), strict=True)\n"
              "except ValueError:\n"
              "    print('refused')\n"
              "    sys.exit(0)\n"
              "for v in [" +
                  values +
                  "]:\n"
                  "    print(v.encode('utf-8').hex())\n");
    // A refused reply ends the script with status 0 and the word "refused", so a non-zero status
    // means that the script itself could not run or that an expression in `values` failed, for
    // example on a missing key. Neither text can equal the expected hex.
    if (shell("python3 " + dir.path() + "/read.py " + dir.path() + "/reply.json > " + dir.path() + "/out") != 0)
        return "python3 failed";
    return readText(dir.path() + "/out");
}

// JSON forbids raw control characters inside strings, so a reply that passes one through unescaped
// is refused by the strict parser. Comparing hex also shows that no byte was dropped or replaced
// on the way from YAML to the reply.
TEST_F(DaemonTest, RepliesWithEveryControlByteAreStrictJsonOfTheOriginalText) {
    // The same text is used as the profile name, a payload value, a mapping key and a list
    // element, so each of these places has to be escaped by the daemon.
    const std::string yaml = profileYaml("ctl",
                                         {{"font", "F1",
                                           "    family: " + controlYaml() + "\n    nested: {" + controlYaml() + ": [" +
                                               controlYaml() + "]}\n"}},
                                         "", controlYaml());
    BusReply installed = mBus.call("InstallProfile", {toBytes(yaml)});
    ASSERT_TRUE(installed.ok) << installed.describe() << mLog.dump();
    // The newline is the one Python's print adds after each value.
    const std::string want = hexOf(controlText()) + "\n";

    BusReply info = mBus.call("GetProfileInfo", {std::string("ctl")});
    ASSERT_TRUE(info.ok) << info.describe();
    EXPECT_EQ(strictlyRead(info.text(), "d['name']"), want) << info.text();

    BusReply fonts = mBus.call("GetPayloadsOfType", {std::string("font")});
    ASSERT_TRUE(fonts.ok) << fonts.describe();
    // Three expressions, three lines: the plain value, the first key of the nested mapping, and
    // the first element of the list under that key.
    EXPECT_EQ(strictlyRead(fonts.text(),
                           "d[0]['family'], list(d[0]['nested'])[0], list(d[0]['nested'].values())[0][0]"),
              want + want + want)
        << fonts.text();
}

// Two managed profiles show how the answers combine over the store, and removing one shows which
// payload each answer came from.
TEST_F(DaemonTest, QueriesAnswerFromTheStoredSensitivePayloads) {
    EXPECT_EQ(mBus.call("GetPayloadsOfType", {std::string("mdm")}).text(), "[]");
    // The first profile's MDM payload names no server, so the answer comes from the second.
    install(document(Kind::TRUSTED, profileYaml("managed-a", {{"mdm", "M1", "    check-in: \"daily\"\n"}})));
    // In a single-quoted YAML scalar the backslash is an ordinary character, so the URL holds it
    // and the double quotes as written.
    install(document(Kind::TRUSTED,
                     profileYaml("managed-b",
                                 {{"kiosk", "K1"},
                                  {"mdm", "M2", "    server-url: 'https://mdm.example.com/e?q=\"a\\b\"'\n"}})));
    // The two flags rest on different payloads: managed is true through either mdm payload,
    // supervised through the kiosk payload in managed-b.
    EXPECT_TRUE(mBus.call("IsDeviceManaged").boolean());
    EXPECT_TRUE(mBus.call("IsSupervised").boolean());
    // The URL as the document wrote it, quote and backslash included.
    EXPECT_EQ(mBus.call("GetMdmServerUrl").text(), "https://mdm.example.com/e?q=\"a\\b\"");
    const json mdm = json::parse(mBus.call("GetPayloadsOfType", {std::string("mdm")}).text());
    // Payloads come back profile by profile, managed-a ahead of managed-b, so the entries can be
    // checked by index.
    ASSERT_EQ(mdm.size(), 2u);
    EXPECT_EQ(mdm[0]["profileUuid"], "managed-a");
    EXPECT_EQ(mdm[1]["payloadUuid"], "M2");
    EXPECT_EQ(mdm[1]["server-url"], "https://mdm.example.com/e?q=\"a\\b\"");
    EXPECT_EQ(json::parse(mBus.call("GetProfileInfo", {std::string("managed-b")}).text())["payloadCount"], 2);

    // Takes away the kiosk payload and the one MDM payload with a server. What is left is M1,
    // which still makes the device managed but has no URL to give.
    ASSERT_TRUE(mBus.call("RemoveProfile", {std::string("managed-b")}).ok);
    EXPECT_FALSE(mBus.call("IsSupervised").boolean());
    EXPECT_EQ(mBus.call("GetMdmServerUrl").text(), "");
    EXPECT_TRUE(mBus.call("IsDeviceManaged").boolean());
}

// Edits payloads.yml while the daemon runs and asks again without a restart, so an answer kept
// from the first query would fail here.
TEST_F(DaemonTest, QueriesAnswerFromTheStoreAsItIsAtCallTime) {
    install(document(Kind::TRUSTED, profileYaml("edited", {{"mdm", "M1", "    server-url: https://a.example.com\n"}})));
    EXPECT_EQ(mBus.call("GetMdmServerUrl").text(), "https://a.example.com");
    EXPECT_TRUE(mBus.call("IsDeviceManaged").boolean());

    // An administrator's hand edit of the stored files, in place.
    const std::string dir = std::string(kStatePath) + "/profiles/edited/";
    std::string payloads = readText(dir + "payloads.yml");
    // 13 is the length of the old host name, and the new one is as long. If the text were not in
    // the file, replace would throw on the position find returns, so a changed file layout cannot
    // pass unnoticed.
    payloads.replace(payloads.find("a.example.com"), 13, "b.example.com");
    writeText(dir + "payloads.yml", payloads);
    EXPECT_EQ(mBus.call("GetMdmServerUrl").text(), "https://b.example.com");
    // A payload file that cannot be understood counts as having no mdm payload: the query answers
    // false instead of failing.
    writeText(dir + "payloads.yml", "damaged");
    EXPECT_FALSE(mBus.call("IsDeviceManaged").boolean());
}

// D-Bus strings must be valid UTF-8, so a folder name that is not could not be sent in the
// ListProfiles reply. The daemon has to start and list the other profile regardless.
TEST_F(DaemonTest, AStoreFolderNamedInNoUtf8IsNoProfile) {
    install(toBytes(profileYaml("kept", {})));
    // The folder is put in place while the daemon is down, so the next start meets it in the
    // store.
    ASSERT_TRUE(mDaemon.stop());
    // 0xe9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, and standing
    // alone at the end of the name it is invalid.
    const std::string latin1 = std::string(kStatePath) + "/profiles/caf\xe9";
    std::filesystem::create_directory(latin1);
    // Gives the folder a profile document, so it is not passed over just for being empty.
    writeText(latin1 + "/profile.yml", "id: a\nuuid: b\n");
    ASSERT_TRUE(mDaemon.start()) << mLog.dump();
    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{"kept"});
}

// One document and the answer expected for it. The error is the last part of the D-Bus error name,
// to which the test adds kErrPrefix; the text is compared just for refused rows.
struct SigningCase {
    const char* name;
    Kind kind;
    std::vector<PayloadSpec> payloads;
    const char* error;  // "" when the profile installs
    const char* text;
};

// Two rows put a harmless font ahead of the sensitive payload, to show that one such payload
// refuses the whole document wherever it stands. The signature of an untrusted signer is not
// enough for a sensitive type, yet does no harm to a font. "MDM" installs unsigned because types
// are compared by exact case.
const SigningCase kSigningCases[] = {
    {"unsigned asam after a harmless payload",
     Kind::UNSIGNED,
     {{"font", "F1"}, {"asam", "A1"}},
     "SigningRequired",
     "Payload type 'asam' requires a signed profile."},
    {"unsigned removal password",
     Kind::UNSIGNED,
     {{"removal-password", "P1", "    password: x\n"}},
     "SigningRequired",
     "Payload type 'removal-password' requires a signed profile."},
    {"untrusted signer with mdm",
     Kind::UNVERIFIED,
     {{"mdm", "M1"}},
     "SigningRequired",
     "Payload type 'mdm' requires a signed profile."},
    {"untrusted signer with kiosk",
     Kind::UNVERIFIED,
     {{"font", "F1"}, {"kiosk", "K1"}},
     "SigningRequired",
     "Payload type 'kiosk' requires a signed profile."},
    {"untrusted signer with harmless payloads", Kind::UNVERIFIED, {{"font", "F1"}}, "", ""},
    {"capitalised type is not sensitive", Kind::UNSIGNED, {{"MDM", "M1"}}, "", ""},
    {"trusted signer with every sensitive type",
     Kind::TRUSTED,
     {{"mdm", "M1"}, {"removal-password", "P1", "    password: x\n"}, {"kiosk", "K1"}, {"asam", "A1"}},
     "",
     ""},
};

class SigningRule : public DaemonTest, public ::testing::WithParamInterface<SigningCase> {};

TEST_P(SigningRule, AdmitsSensitiveTypesOnlyFromTrustedSigners) {
    const SigningCase& c = GetParam();
    // Taken before the call, so that a refusal can be shown to leave the store as it was.
    const StoreSnapshot before = storeSnapshot();
    BusReply r = mBus.call("InstallProfile", {document(c.kind, profileYaml("signing", c.payloads))});
    if (*c.error == '\0') {
        ASSERT_TRUE(r.ok) << r.describe() << mLog.dump();
        EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{"signing"});
        return;
    }
    EXPECT_EQ(r.errorName, std::string(kErrPrefix) + c.error) << r.describe();
    EXPECT_EQ(r.errorText, c.text);
    // The refusal is logged as well as returned, with the same name and text.
    EXPECT_TRUE(mLog.waitFor(std::string("nimbalprofiled: error quabe.nimbalos.Error.") + c.error + ": " + c.text));
    // For the rows with a font first, this shows that the rule is checked over all payloads before
    // the first one is applied.
    EXPECT_TRUE(daemonLines(mLog, "[StubHandler] apply").empty());
    expectStoreUnchanged(before);
}

// gtest allows letters, digits and underscores in a parameter name, while the row names hold
// spaces, so they pass through testName.
INSTANTIATE_TEST_SUITE_P(, SigningRule, ::testing::ValuesIn(kSigningCases),
                         [](const auto& info) { return testName(info.param.name); });

// Changes one byte of the signed content, so the digest no longer fits the signature. This is a
// different error from SigningRequired, which is about who signed.
TEST_F(DaemonTest, ATamperedEnvelopeIsASignatureError) {
    Bytes envelope = Signers::instance().trusted(profileYaml("tampered", {{"font", "F1"}}));
    const std::string needle = "tampered";
    // Looks for the profile's uuid inside the envelope, which works because the content is
    // embedded unencrypted. Overwriting one letter keeps every length intact, so the envelope
    // still parses and fails at the signature check.
    auto at = std::search(envelope.begin(), envelope.end(), needle.begin(), needle.end());
    // Must come before the write below, as the end iterator may not be dereferenced.
    ASSERT_NE(at, envelope.end());
    *at = 'T';
    const StoreSnapshot before = storeSnapshot();
    BusReply r = mBus.call("InstallProfile", {envelope});
    EXPECT_EQ(r.errorName, "quabe.nimbalos.Error.Signature");
    EXPECT_EQ(r.errorText, "Profile signature is invalid or tampered.");
    expectStoreUnchanged(before);
}

// The profile's removal policy, the arguments sent after the uuid, and the outcome. As in
// SigningCase, the error is the part after kErrPrefix.
struct RemovalCase {
    const char* name;
    const char* removal;
    std::vector<BusValue> extraArgs;  // after the uuid
    const char* error;                // "" when removed
    const char* text;
};

// An unknown policy counts as free, and a free profile ignores surplus arguments. The password
// must match exactly: other case or added quotes fail, and a missing one or an integer gives the
// same WrongPassword as a wrong string, so the caller gets an error reply in each case. A locked
// profile refuses even the right password.
const RemovalCase kRemovalCases[] = {
    {"free without password", "free", {}, "", ""},
    {"free ignores a password", "free", {std::string("whatever")}, "", ""},
    {"unknown policy is free", "whenever", {}, "", ""},
    {"password without password", "password", {}, "WrongPassword", "Incorrect removal password."},
    {"password with a wrong one", "password", {std::string("nope")}, "WrongPassword", "Incorrect removal password."},
    {"password in other case", "password", {std::string("S3CRET pass")}, "WrongPassword", "Incorrect removal password."},
    {"password quoted", "password", {std::string("\"s3cret pass\"")}, "WrongPassword", "Incorrect removal password."},
    {"password of another type", "password", {std::int32_t{7}}, "WrongPassword", "Incorrect removal password."},
    {"password right", "password", {std::string("s3cret pass")}, "", ""},
    {"locked without password", "locked", {}, "Locked", "This profile can only be removed by the MDM server."},
    {"locked with the password",
     "locked",
     {std::string("s3cret pass")},
     "Locked",
     "This profile can only be removed by the MDM server."},
};

class RemovalPolicy : public DaemonTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalPolicy, RemovesOnlyWhatThePolicyAllows) {
    const RemovalCase& c = GetParam();
    // The password payload is present in every row, so the outcome depends on the policy and not
    // on whether a password exists. It is also why the document is signed by the trusted signer:
    // removal-password is a sensitive type.
    const std::string yaml =
        profileYaml("removal", {{"font", "F1"}, {"removal-password", "P1", "    password: \"s3cret pass\"\n"}},
                    c.removal);
    ASSERT_EQ(install(document(Kind::TRUSTED, yaml)), "removal");
    const StoreSnapshot before = storeSnapshot();
    std::vector<BusValue> args{std::string("removal")};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    BusReply r = mBus.call("RemoveProfile", args);
    if (*c.error == '\0') {
        ASSERT_TRUE(r.ok) << r.describe();
        EXPECT_TRUE(mLog.waitFor("nimbalprofiled: removed profile uuid=removal"));
        EXPECT_FALSE(profileDirExists("removal"));
        EXPECT_TRUE(mBus.call("ListProfiles").strings().empty());
        return;
    }
    EXPECT_EQ(r.errorName, std::string(kErrPrefix) + c.error) << r.describe();
    EXPECT_EQ(r.errorText, c.text);
    // Awaited before the revert lines are looked for, since finding none in a log that has yet to
    // catch up would prove nothing.
    ASSERT_TRUE(mLog.waitFor(std::string("nimbalprofiled: error quabe.nimbalos.Error.") + c.error));
    EXPECT_TRUE(daemonLines(mLog, "[StubHandler] revert").empty());
    expectStoreUnchanged(before);
}

INSTANTIATE_TEST_SUITE_P(, RemovalPolicy, ::testing::ValuesIn(kRemovalCases),
                         [](const auto& info) { return testName(info.param.name); });

// The text differs from the "Not found: " that GetProfileInfo gives for an unknown uuid, so the
// two cannot share one expected string.
TEST_F(DaemonTest, RemovingAnUnknownUuidIsNotFound) {
    BusReply r = mBus.call("RemoveProfile", {std::string("never-installed")});
    EXPECT_EQ(r.errorName, "quabe.nimbalos.Error.NotFound");
    EXPECT_EQ(r.errorText, "Profile not found: never-installed");
}

// A payload counts as kept when both its type and its uuid are the same in the new version. The
// new document reuses uuid F1 for a notifications payload, so the old font F1 is still reverted.
// All reverts come before the first apply, and F2 is applied again although it was there before.
TEST_F(DaemonTest, ReinstallRevertsWhatTheNewVersionDropsAndAppliesTheRest) {
    install(toBytes(profileYaml("versioned", {{"font", "F1"}, {"font", "F2"}, {"restrictions", "R1"}})));
    ASSERT_TRUE(mLog.waitFor("installed profile uuid=versioned"));
    // Leaves the first install out of what is read next. Without it the second wait would be met
    // by the first install's line, which has the same text.
    mLog.mark();
    // F2 stays, R1 gives way to R9 and F1 goes: only the dropped two are reverted, last first.
    install(toBytes(profileYaml("versioned", {{"font", "F2"}, {"restrictions", "R9"}, {"notifications", "F1"}})));
    ASSERT_TRUE(mLog.waitFor("installed profile uuid=versioned"));
    EXPECT_EQ(daemonLines(mLog, "[StubHandler]"),
              (std::vector<std::string>{"[StubHandler] revert type=restrictions uuid=R1",
                                        "[StubHandler] revert type=font uuid=F1",
                                        "[StubHandler] apply type=font uuid=F2",
                                        "[StubHandler] apply type=restrictions uuid=R9",
                                        "[StubHandler] apply type=notifications uuid=F1"}));
    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{"versioned"});
    const json fonts = json::parse(mBus.call("GetPayloadsOfType", {std::string("font")}).text());
    // F1 is still a payload uuid of this profile, but no longer one of type font, so F2 is the
    // single entry.
    ASSERT_EQ(fonts.size(), 1u);
    EXPECT_EQ(fonts[0]["payloadUuid"], "F2");

    // Starts the log afresh, so the list below holds the removal alone: the second version's
    // payloads in reverse, with no trace of R1 or the old font F1.
    mLog.mark();
    ASSERT_TRUE(mBus.call("RemoveProfile", {std::string("versioned")}).ok);
    ASSERT_TRUE(mLog.waitFor("removed profile uuid=versioned"));
    EXPECT_EQ(daemonLines(mLog, "[StubHandler]"),
              (std::vector<std::string>{"[StubHandler] revert type=notifications uuid=F1",
                                        "[StubHandler] revert type=restrictions uuid=R9",
                                        "[StubHandler] revert type=font uuid=F2"}));
}

// The policy and kind of the profile already installed, and the kind of the document offered under
// the same uuid.
struct ProtectionCase {
    const char* name;
    const char* removal;
    Kind installed;
    Kind offered;
    const char* refusal;  // part of the Locked text; "" when the replacement is allowed
};

// For locked and password profiles the offered kind must rank at least as high as the installed
// one, with unsigned below unverified below trusted. So an unverified document may replace a
// locked unverified one, but not a locked trusted one. A free profile has no such guard: even
// unsigned may replace trusted.
const ProtectionCase kProtectionCases[] = {
    {"locked trusted, unsigned offered", "locked", Kind::TRUSTED, Kind::UNSIGNED, "is locked"},
    {"locked trusted, untrusted signer offered", "locked", Kind::TRUSTED, Kind::UNVERIFIED, "is locked"},
    {"locked trusted, trusted offered", "locked", Kind::TRUSTED, Kind::TRUSTED, ""},
    {"password trusted, unsigned offered", "password", Kind::TRUSTED, Kind::UNSIGNED,
     "is protected by a removal password"},
    {"locked untrusted signer, unsigned offered", "locked", Kind::UNVERIFIED, Kind::UNSIGNED, "is locked"},
    {"locked untrusted signer, same offered", "locked", Kind::UNVERIFIED, Kind::UNVERIFIED, ""},
    {"locked unsigned, unsigned offered", "locked", Kind::UNSIGNED, Kind::UNSIGNED, ""},
    {"free trusted, unsigned offered", "free", Kind::TRUSTED, Kind::UNSIGNED, ""},
};

class ReinstallProtection : public DaemonTest, public ::testing::WithParamInterface<ProtectionCase> {};

TEST_P(ReinstallProtection, NeedsATrustLevelAtLeastTheInstalledOne) {
    const ProtectionCase& c = GetParam();
    install(document(c.installed, profileYaml("guarded", {{"font", "F1"}}, c.removal)));
    ASSERT_TRUE(mLog.waitFor("installed profile uuid=guarded"));
    const StoreSnapshot before = storeSnapshot();
    mLog.mark();
    // The offered document has the policy "free" and another font in every row. Had it replaced a
    // protected profile, it could then be removed by a plain call, which would get round the
    // policy.
    BusReply r = mBus.call("InstallProfile", {document(c.offered, profileYaml("guarded", {{"font", "F2"}}, "free"))});
    if (*c.refusal == '\0') {
        ASSERT_TRUE(r.ok) << r.describe();
        // For the locked rows that allow the replacement, "free" here shows that the new
        // document's policy took over from the old one.
        EXPECT_EQ(json::parse(mBus.call("GetProfileInfo", {std::string("guarded")}).text())["removal"], "free");
        return;
    }
    EXPECT_EQ(r.errorName, "quabe.nimbalos.Error.Locked") << r.describe();
    EXPECT_NE(r.errorText.find(c.refusal), std::string::npos) << r.errorText;
    ASSERT_TRUE(mLog.waitFor("nimbalprofiled: error quabe.nimbalos.Error.Locked"));
    // Nothing since the mark: the refusal comes before any revert of F1 or apply of F2.
    EXPECT_TRUE(daemonLines(mLog, "[StubHandler]").empty());
    expectStoreUnchanged(before);
    // The old policy is still in force after the refusal. This call sends no password, so a
    // password profile answers WrongPassword and a locked one Locked.
    EXPECT_EQ(mBus.call("RemoveProfile", {std::string("guarded")}).errorName,
              std::string(kErrPrefix) + (std::string(c.removal) == "locked" ? "Locked" : "WrongPassword"));
}

INSTANTIATE_TEST_SUITE_P(, ReinstallProtection, ::testing::ValuesIn(kProtectionCases),
                         [](const auto& info) { return testName(info.param.name); });

// The second install of identical bytes succeeds as a replacement instead of failing as a
// duplicate.
TEST_F(DaemonTest, InstallingTheSameDocumentTwiceListsItOnce) {
    const Bytes doc = toBytes(profileYaml("twice", {{"font", "F1"}}));
    EXPECT_EQ(install(doc), "twice");
    EXPECT_EQ(install(doc), "twice");
    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{"twice"});
}

// A method, the arguments to call it with, and whether a user other than root may call it.
struct AccessCase {
    const char* member;
    std::vector<BusValue> args;
    bool allowed;
};

// GetPayloadsOfType changes nothing but is still refused, since its reply carries payload
// contents. NoSuchMethod shows that a name outside the permitted ones is denied too, not reported
// as unknown.
const AccessCase kAccessCases[] = {
    {"InstallProfile", {toBytes(profileYaml("by-nobody", {{"font", "F1"}}))}, false},
    {"RemoveProfile", {std::string("present")}, false},
    {"GetPayloadsOfType", {std::string("font")}, false},
    {"ListProfiles", {}, true},
    {"GetProfileInfo", {std::string("present")}, true},
    {"IsDeviceManaged", {}, true},
    {"GetMdmServerUrl", {}, true},
    {"IsSupervised", {}, true},
    {"NoSuchMethod", {}, false},
};

class CallerPolicy : public DaemonTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(CallerPolicy, NonRootMayOnlyRead) {
    const AccessCase& c = GetParam();
    // Gives the calls that name "present" a real target, so that a denial is about the caller and
    // not about a missing profile.
    install(toBytes(profileYaml("present", {{"font", "F1"}})));
    const StoreSnapshot before = storeSnapshot();
    BusReply r = BusClient::asUser("nobody").call(c.member, c.args);
    if (c.allowed) {
        EXPECT_TRUE(r.ok) << r.describe();
    } else {
        EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.AccessDenied") << r.describe();
    }
    expectStoreUnchanged(before);
    // The same call from the fixture's own client must get past the access policy, whatever else
    // it answers. It comes after the store check because with these rights InstallProfile and
    // RemoveProfile do change the store.
    EXPECT_TRUE(mBus.call(c.member, c.args).errorName != "org.freedesktop.DBus.Error.AccessDenied");
}

INSTANTIATE_TEST_SUITE_P(, CallerPolicy, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return testName(info.param.member); });

}  // namespace
}  // namespace nimbalos::test
