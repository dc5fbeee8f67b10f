// What the daemon answers to each kind of hostile input over the bus, one row
// per kind, with the error name and text exactly as it sends them, and that
// none of them changes anything stored. The store holds a free, a
// password-protected and a locked profile while the rows run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "HardeningSupport.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

constexpr const char* kGuardPassword = "open sesame";

const std::string kParse = std::string(kErrPrefix) + "Parse";
const std::string kSignature = std::string(kErrPrefix) + "Signature";
const std::string kSigningRequired = std::string(kErrPrefix) + "SigningRequired";
const std::string kNotFound = std::string(kErrPrefix) + "NotFound";
const std::string kLocked = std::string(kErrPrefix) + "Locked";
const std::string kWrongPassword = std::string(kErrPrefix) + "WrongPassword";
const std::string kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

const std::string kMalformed = "Profile YAML is malformed or schema-invalid.";
const std::string kNoData = "Expected profile data argument.";
const std::string kNotPersisted = "Failed to persist profile.";
const std::string kBadSignature = "Profile signature is invalid or tampered.";
const std::string kNoUuid = "Missing uuid argument.";
const std::string kBadPassword = "Incorrect removal password.";
const std::string kLockedText = "This profile can only be removed by the MDM server.";

std::string unknownMethodText(const std::string& member, const std::string& signature) {
    return "Method \"" + member + "\" with signature \"" + signature + "\" on interface \"" + kInterface +
           "\" doesn't exist\n";
}

// `text` with a NUL byte put in right after the first `after`.
Bytes withNul(const std::string& text, const std::string& after) {
    Bytes out = toBytes(text);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(text.find(after) + after.size()), 0);
    return out;
}

// How the document of an InstallProfile row is wrapped before it is sent.
enum class Wrap { NONE, TRUSTED, UNTRUSTED, TAMPERED, TRUNCATED };

Bytes wrapped(Wrap wrap, const std::string& yaml) {
    const Signers& signers = Signers::instance();
    Bytes envelope = wrap == Wrap::UNTRUSTED ? signers.untrusted(yaml) : signers.trusted(yaml);
    if (wrap == Wrap::TAMPERED) {
        // One bit of the signed text's last line flipped.
        const std::string line = yaml.substr(yaml.rfind('\n', yaml.size() - 2) + 1);
        const auto at = std::search(envelope.begin(), envelope.end(), line.begin(), line.end());
        EXPECT_NE(at, envelope.end());
        if (at != envelope.end()) *at ^= 0x01;
    }
    if (wrap == Wrap::TRUNCATED) envelope.resize(envelope.size() / 2);
    return envelope;
}

struct HostileCase {
    std::string kind;
    std::string member;
    std::vector<BusValue> args;  // with a Wrap, the first is the YAML text to wrap
    std::string error;           // the exact error name
    std::string text;            // the exact error text
    Wrap wrap = Wrap::NONE;
};

std::vector<HostileCase> hostileCases() {
    const std::string plain = profileYaml("intruder", {{"wifi", "iw1", "    ssid: Intruder\n"}});
    const std::string mdm = profileYaml("intruder", {{"mdm", "im1", "    server-url: https://evil.example\n"}});
    // Just under the install bound, so the parser meets it.
    const std::string hugeName((8 << 20) - 64, 'n');
    return {
        // Not a profile document at all.
        {"binary junk",
         "InstallProfile",
         {Bytes{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d}},
         kParse,
         kMalformed},
        {"plain text", "InstallProfile", {toBytes("just some words\n")}, kParse, kMalformed},
        {"a list, not a mapping", "InstallProfile", {toBytes("- id: x\n- uuid: y\n")}, kParse, kMalformed},
        {"an empty document", "InstallProfile", {Bytes{}}, kParse, kMalformed},
        {"a JSON number", "InstallProfile", {toBytes("42")}, kParse, kMalformed},
        // Broken YAML.
        {"unclosed flow sequence", "InstallProfile", {toBytes("id: x\nuuid: y\npayloads: [\n")}, kParse, kMalformed},
        {"unclosed quote", "InstallProfile", {toBytes("id: x\nuuid: \"y\n")}, kParse, kMalformed},
        {"tab indentation", "InstallProfile", {toBytes("id: x\nmeta:\n\tname: y\nuuid: z\n")}, kParse, kMalformed},
        {"undefined alias", "InstallProfile", {toBytes("id: x\nuuid: *nowhere\n")}, kParse, kMalformed},
        {"invalid UTF-8",
         "InstallProfile",
         {Bytes{'i', 'd', ':', ' ', 0xff, 0xfe, '\n', 'u', 'u', 'i', 'd', ':', ' ', 'y'}},
         kParse,
         kMalformed},
        {"nesting past the limit",
         "InstallProfile",
         {toBytes("id: x\nuuid: y\nz: " + std::string(100, '[') + "\n")},
         kParse,
         kMalformed},
        // Well-formed YAML that breaks the schema.
        {"no id", "InstallProfile", {toBytes("uuid: y\n")}, kParse, kMalformed},
        {"no uuid", "InstallProfile", {toBytes("id: x\n")}, kParse, kMalformed},
        {"two passcode payloads",
         "InstallProfile",
         {toBytes(profileYaml("intruder", {{"passcode", "ip1"}, {"passcode", "ip2"}}))},
         kParse,
         kMalformed},
        // Oversized: a valid beginning, then megabytes that never close.
        {"8 MiB unclosed scalar",
         "InstallProfile",
         {toBytes("id: x\nuuid: y\nmeta:\n  name: \"" + hugeName)},
         kParse,
         kMalformed},
        // A uuid that would name a path outside its own directory, or a store file:
        // the store refuses it.
        {"uuid climbing up", "InstallProfile", {toBytes(profileYaml("../x", {}))}, kParse, kNotPersisted},
        {"uuid climbing out of the state",
         "InstallProfile",
         {toBytes(profileYaml("../../../../etc/passwd", {}))},
         kParse,
         kNotPersisted},
        {"uuid that is a dot", "InstallProfile", {toBytes("id: x\nuuid: \".\"\n")}, kParse, kNotPersisted},
        {"uuid that is two dots", "InstallProfile", {toBytes("id: x\nuuid: \"..\"\n")}, kParse, kNotPersisted},
        {"uuid that is an absolute path",
         "InstallProfile",
         {toBytes(profileYaml("/etc/shadow", {}))},
         kParse,
         kNotPersisted},
        {"uuid longer than a file name",
         "InstallProfile",
         {toBytes(profileYaml(std::string(300, 'u'), {}))},
         kParse,
         kNotPersisted},
        {"uuid naming the index", "InstallProfile", {toBytes(profileYaml("index.json", {}))}, kParse, kNotPersisted},
        {"uuid naming the index's temporary",
         "InstallProfile",
         {toBytes(profileYaml("index.json.tmp", {}))},
         kParse,
         kNotPersisted},
        // NUL bytes: raw ones are not YAML; an escaped one cannot name a file.
        {"NUL byte in the document", "InstallProfile", {withNul(plain, "id:")}, kParse, kMalformed},
        {"NUL byte in the uuid",
         "InstallProfile",
         {withNul(profileYaml("intruder", {}), "uuid: intr")},
         kParse,
         kMalformed},
        // Envelopes.
        {"tampered envelope", "InstallProfile", {mdm}, kSignature, kBadSignature, Wrap::TAMPERED},
        {"truncated envelope", "InstallProfile", {mdm}, kSignature, kBadSignature, Wrap::TRUNCATED},
        {"untrusted signer, mdm payload",
         "InstallProfile",
         {mdm},
         kSigningRequired,
         "Payload type 'mdm' requires a signed profile.",
         Wrap::UNTRUSTED},
        {"unsigned, mdm payload",
         "InstallProfile",
         {toBytes(mdm)},
         kSigningRequired,
         "Payload type 'mdm' requires a signed profile."},
        {"unsigned, removal password second",
         "InstallProfile",
         {toBytes(profileYaml("intruder", {{"font", "if1"}, {"removal-password", "ir1", "    password: x\n"}}))},
         kSigningRequired,
         "Payload type 'removal-password' requires a signed profile."},
        {"untrusted signer, kiosk payload",
         "InstallProfile",
         {profileYaml("intruder", {{"kiosk", "ik1"}})},
         kSigningRequired,
         "Payload type 'kiosk' requires a signed profile.",
         Wrap::UNTRUSTED},
        // Arguments of the wrong type, or none.
        {"install with no argument", "InstallProfile", {}, kParse, kNoData},
        {"install with a string", "InstallProfile", {plain}, kParse, kNoData},
        {"install with a number", "InstallProfile", {std::int32_t{1}}, kParse, kNoData},
        {"install with a string list", "InstallProfile", {Strings{plain}}, kParse, kNoData},
        {"remove with no argument", "RemoveProfile", {}, kParse, kNoUuid},
        {"remove with a number", "RemoveProfile", {std::uint64_t{7}}, kParse, kNoUuid},
        {"remove with bytes", "RemoveProfile", {toBytes("keeper")}, kParse, kNoUuid},
        {"info with no argument", "GetProfileInfo", {}, kParse, "Missing uuid."},
        {"info with a boolean", "GetProfileInfo", {true}, kParse, "Missing uuid."},
        {"status with a boolean", "GetProfileStatus", {true}, kParse, "Missing uuid."},
        {"payloads with a number", "GetPayloadsOfType", {std::int32_t{3}}, kParse, "Missing payloadType."},
        // Members the service does not have.
        {"unknown method", "Frobnicate", {}, kUnknownMethod, unknownMethodText("Frobnicate", "")},
        {"method in lower case",
         "removeProfile",
         {std::string("keeper")},
         kUnknownMethod,
         unknownMethodText("removeProfile", "s")},
        // Removal that the profile's policy refuses.
        {"password profile, no password", "RemoveProfile", {std::string("guarded")}, kWrongPassword, kBadPassword},
        {"password profile, wrong password",
         "RemoveProfile",
         {std::string("guarded"), std::string("open sesame!")},
         kWrongPassword,
         kBadPassword},
        {"password profile, password in another case",
         "RemoveProfile",
         {std::string("guarded"), std::string("Open Sesame")},
         kWrongPassword,
         kBadPassword},
        {"password profile, empty password",
         "RemoveProfile",
         {std::string("guarded"), std::string()},
         kWrongPassword,
         kBadPassword},
        {"password profile, password as a number",
         "RemoveProfile",
         {std::string("guarded"), std::int32_t{0}},
         kWrongPassword,
         kBadPassword},
        {"password profile, password in quotes",
         "RemoveProfile",
         {std::string("guarded"), "\"" + std::string(kGuardPassword) + "\""},
         kWrongPassword,
         kBadPassword},
        {"locked profile", "RemoveProfile", {std::string("locked")}, kLocked, kLockedText},
        {"locked profile, with a password",
         "RemoveProfile",
         {std::string("locked"), std::string(kGuardPassword)},
         kLocked,
         kLockedText},
        // Uuids that name no installed profile.
        {"remove an unknown uuid", "RemoveProfile", {std::string("nosuch")}, kNotFound, "Profile not found: nosuch"},
        {"remove climbing up",
         "RemoveProfile",
         {std::string("../profiles/keeper")},
         kNotFound,
         "Profile not found: ../profiles/keeper"},
        {"remove the index", "RemoveProfile", {std::string("index.json")}, kNotFound, "Profile not found: index.json"},
        {"remove the profiles folder", "RemoveProfile", {std::string(".")}, kNotFound, "Profile not found: ."},
        {"remove a uuid in another case",
         "RemoveProfile",
         {std::string("KEEPER")},
         kNotFound,
         "Profile not found: KEEPER"},
        // Names nothing, and is answered without a look; the text repeats its beginning only.
        {"remove a uuid longer than a file name",
         "RemoveProfile",
         {std::string(300, 'u')},
         kNotFound,
         "Profile not found: " + std::string(64, 'u') + "..."},
        {"info of an unknown uuid", "GetProfileInfo", {std::string("nosuch")}, kNotFound, "Not found: nosuch"},
        {"info climbing up",
         "GetProfileInfo",
         {std::string("../profiles/keeper")},
         kNotFound,
         "Not found: ../profiles/keeper"},
        {"status climbing up",
         "GetProfileStatus",
         {std::string("../profiles/keeper")},
         kNotFound,
         "Not found: ../profiles/keeper"},
        {"status of the profiles folder", "GetProfileStatus", {std::string(".")}, kNotFound, "Not found: ."},
    };
}

class HostileCalls : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // Signed once for all rows.
        const Signers& signers = Signers::instance();
        static const Bytes guarded = signers.trusted(profileYaml(
            "guarded", {{"removal-password", "gr1", std::string("    password: \"") + kGuardPassword + "\"\n"}},
            "password"));
        static const Bytes locked =
            signers.trusted(profileYaml("locked", {{"mdm", "lm1", "    server-url: https://mdm.example\n"}}, "locked"));
        install(toBytes(profileYaml("keeper", {{"wifi", "kw1", "    ssid: Keeper\n"}})));
        install(guarded);
        install(locked);
    }
};

class BadInputCatalogue : public HostileCalls, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(BadInputCatalogue, GetsItsExactAnswerAndChangesNothingStored) {
    const HostileCase& c = GetParam();
    const StoreSnapshot before = storeSnapshot();
    std::vector<BusValue> args = c.args;
    if (c.wrap != Wrap::NONE) args[0] = wrapped(c.wrap, std::get<std::string>(args[0]));
    const BusReply r = mBus.call(c.member, args);
    EXPECT_FALSE(r.ok) << r.describe();
    EXPECT_EQ(r.errorName, c.error);
    EXPECT_EQ(r.errorText, c.text);
    expectStoreUnchanged(before);
    EXPECT_EQ(mBus.call("ListProfiles").strings(), (Strings{"keeper", "guarded", "locked"}));
    EXPECT_TRUE(leftoverTemporaries(kStatePath).empty());
}

INSTANTIATE_TEST_SUITE_P(, BadInputCatalogue, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return testName(info.param.kind); });

// The bus itself refuses a message over its size limit: the daemon never sees
// it and goes on serving.
TEST_F(HostileCalls, ADocumentOverTheBusLimitNeverReachesTheDaemon) {
    const StoreSnapshot before = storeSnapshot();
    const BusReply r = mBus.call("InstallProfile", {Bytes(40 << 20, 'x')});
    EXPECT_FALSE(r.ok) << r.describe();
    EXPECT_EQ(r.errorName.rfind(kErrPrefix, 0), std::string::npos) << r.describe();
    expectStoreUnchanged(before);
}

// A scalar ends at its first zero byte, an escaped one too: the uuid is what
// precedes it, so the document can name no more than one without it could.
TEST_F(HostileCalls, AnEscapedNulCutsTheUuidShort) {
    const BusReply r = mBus.call("InstallProfile", {toBytes("id: x\nuuid: \"intr\\0uder\"\n")});
    ASSERT_TRUE(r.ok) << r.describe();
    EXPECT_EQ(r.text(), "intr");
    EXPECT_EQ(mBus.call("ListProfiles").strings(), (Strings{"keeper", "guarded", "locked", "intr"}));
}

// The one way past the password: the right one.
TEST_F(HostileCalls, ThePasswordProfileStillGoesWithTheRightPassword) {
    ASSERT_TRUE(mBus.call("RemoveProfile", {std::string("guarded"), std::string(kGuardPassword)}).ok);
    EXPECT_EQ(mBus.call("ListProfiles").strings(), (Strings{"keeper", "locked"}));
}

}  // namespace
}  // namespace nimbalos::test
