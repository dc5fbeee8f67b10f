// Every kind of bad call over the real bus gets its one answer, the daemon
// stays up and the store does not change.
#include <gtest/gtest.h>

#include <random>

#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

// Sends the running daemon a table of wrong or odd calls and checks, row by row, the error name,
// the error text and that the store stays as it was. badCases builds the rows and gtest turns each
// into one run of BadInput, whose SetUp installs the profile "keeper" before the test takes its
// snapshot. The closing ListProfiles call shows both that the daemon still answers and that keeper
// is the sole profile. Two further tests use the plain fixture, with nothing installed beforehand:
// one emits signals, the other passes surplus arguments.
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kParse = "quabe.nimbalos.Error.Parse";
constexpr const char* kNotFound = "quabe.nimbalos.Error.NotFound";
constexpr const char* kMalformed = "Profile YAML is malformed or schema-invalid.";
// Expected together with kParse for documents whose uuid is a path such as a/b or "..". The error
// name is the same as for kMalformed, so only the text tells the two refusals apart.
constexpr const char* kNotStored = "Failed to persist profile.";
constexpr const char* kNoData = "Expected profile data argument.";

// The seed is fixed, so a row that fails sends the same bytes on the next run. size must be at
// least 1, and at least 16 with envelopeShaped, because the start of the buffer is overwritten.
Bytes junk(size_t size, bool envelopeShaped) {
    Bytes out(size);
    std::mt19937 rng(42);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    out[0] = 'x';
    // The 16 bytes of head also replace the 'x'. They are the whole difference between the two 4
    // MiB junk rows: without them kParse is expected, with them the Signature error.
    if (envelopeShaped) {
        const Bytes head = {0x30, 0x83, 0x40, 0x00, 0x00, 0x06, 0x09, 0x2A,
                            0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
        std::copy(head.begin(), head.end(), out.begin());
    }
    return out;
}

// std::string's own fill constructor repeats a single char, which cannot build a run of two-byte
// characters. Zero times gives the empty string.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The rows are aggregates, so the order of these fields is the order of the values in the table.
// text is compared only when error is set; a row with both empty just asks for a successful reply.
struct BadCase {
    // Becomes the gtest name through testName, so two rows must still differ after that
    // conversion: gtest refuses duplicate parameter names.
    std::string name;
    std::string interface;  // "" sends the call without an interface field
    std::string member;
    std::vector<BusValue> args;
    std::string error;  // "" for a method return
    std::string text;   // the exact error text; "" for any
};

// Runs while gtest registers the tests, before any fixture exists, so it can only build values and
// must not call the daemon. Rows that mention keeper rely on the profile BadInput::SetUp installs
// later.
std::vector<BadCase> badCases() {
    const std::string kI = kInterface;
    const BusValue number = std::int32_t{7};
    const BusValue strings = Strings{"a", "b"};
    const BusValue bytes = Bytes{'x'};
    // A well-formed profile, so that in the rows using it only the interface or the spelling of
    // the member can be the reason for refusal. Were it accepted, "intruder" would appear in the
    // store and in ListProfiles.
    const BusValue newProfile = toBytes(profileYaml("intruder", {{"font", "F1"}}));
    // Sizes here sit on purpose around limits. The junk rows have 4194304 bytes, under the 8 MiB
    // limit, so they reach the parser; the oversize row has 8388609, one byte more than allowed.
    // An unknown uuid of 255 bytes is repeated whole, one of 256 is cut to 64 plus "...". For
    // two-byte characters the "k" and 31 of them make 63 bytes; a 32nd would end at byte 65, so it
    // is dropped whole.
    std::vector<BadCase> cases = {
        {"install without argument", kI, "InstallProfile", {}, kParse, kNoData},
        {"install with a string", kI, "InstallProfile", {std::string("id: x\nuuid: y\n")}, kParse, kNoData},
        {"install with a string array", kI, "InstallProfile", {strings}, kParse, kNoData},
        {"install with a number", kI, "InstallProfile", {number}, kParse, kNoData},
        {"install with an empty array", kI, "InstallProfile", {Bytes{}}, kParse, kMalformed},
        {"install with megabytes of junk", kI, "InstallProfile", {junk(4 << 20, false)}, kParse, kMalformed},
        {"install with megabytes of envelope junk",
         kI,
         "InstallProfile",
         {junk(4 << 20, true)},
         "quabe.nimbalos.Error.Signature",
         "Profile signature is invalid or tampered."},
        {"install with deep nesting",
         kI,
         "InstallProfile",
         {toBytes("id: x\nuuid: y\nz: " + std::string(200000, '['))},
         kParse,
         kMalformed},
        {"install with a PEM envelope",
         kI,
         "InstallProfile",
         {toBytes(
             "-----BEGIN CMS-----\nMIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0B\n-----END CMS-----\n")},
         kParse,
         kMalformed},
        {"install with a uuid climbing up",
         kI,
         "InstallProfile",
         {toBytes(profileYaml("../profiles/keeper", {}))},
         kParse,
         kNotStored},
        {"install with a uuid holding a slash",
         kI,
         "InstallProfile",
         {toBytes(profileYaml("a/b", {}))},
         kParse,
         kNotStored},
        {"install with a uuid of two dots", kI, "InstallProfile", {toBytes("id: x\nuuid: ..\n")}, kParse, kNotStored},
        {"install with a uuid of one dot", kI, "InstallProfile", {toBytes("id: x\nuuid: .\n")}, kParse, kNotStored},
        {"remove without argument", kI, "RemoveProfile", {}, kParse, "Missing uuid argument."},
        {"remove with a number", kI, "RemoveProfile", {number}, kParse, "Missing uuid argument."},
        {"remove with bytes", kI, "RemoveProfile", {bytes, std::string("pw")}, kParse, "Missing uuid argument."},
        {"remove a uuid climbing up",
         kI,
         "RemoveProfile",
         {std::string("../profiles/keeper")},
         kNotFound,
         "Profile not found: ../profiles/keeper"},
        {"remove a uuid with a slash",
         kI,
         "RemoveProfile",
         {std::string("./keeper")},
         kNotFound,
         "Profile not found: ./keeper"},
        {"remove two dots", kI, "RemoveProfile", {std::string("..")}, kNotFound, "Profile not found: .."},
        {"remove the empty uuid", kI, "RemoveProfile", {std::string()}, kNotFound, "Profile not found: "},
        // Longer than any folder name, so unknown without a look; the text repeats its beginning only.
        {"remove a megabyte uuid",
         kI,
         "RemoveProfile",
         {std::string(1 << 20, 'k')},
         kNotFound,
         "Profile not found: " + std::string(64, 'k') + "..."},
        {"remove a uuid of 255 bytes",
         kI,
         "RemoveProfile",
         {std::string(255, 'k')},
         kNotFound,
         "Profile not found: " + std::string(255, 'k')},
        {"remove a uuid of 256 bytes",
         kI,
         "RemoveProfile",
         {std::string(256, 'k')},
         kNotFound,
         "Profile not found: " + std::string(64, 'k') + "..."},
        // The cut falls inside a two-byte character: the text stays UTF-8.
        {"info of a long uuid of two-byte characters",
         kI,
         "GetProfileInfo",
         {"k" + repeated("\xc3\xa9", 150)},
         kNotFound,
         "Not found: k" + repeated("\xc3\xa9", 31) + "..."},
        {"info of a megabyte uuid",
         kI,
         "GetProfileInfo",
         {std::string(1 << 20, 'k')},
         kNotFound,
         "Not found: " + std::string(64, 'k') + "..."},
        {"payloads of a megabyte type", kI, "GetPayloadsOfType", {std::string(1 << 20, 'f')}, "", ""},
        {"install over the size limit",
         kI,
         "InstallProfile",
         {Bytes((8 << 20) + 1, 'x')},
         kParse,
         "Profile document is larger than the limit of 8 MiB."},
        {"info without argument", kI, "GetProfileInfo", {}, kParse, "Missing uuid."},
        {"info with a number", kI, "GetProfileInfo", {number}, kParse, "Missing uuid."},
        {"info with bytes", kI, "GetProfileInfo", {bytes}, kParse, "Missing uuid."},
        {"info of a uuid climbing up",
         kI,
         "GetProfileInfo",
         {std::string("../profiles/keeper")},
         kNotFound,
         "Not found: ../profiles/keeper"},
        {"info of the state directory", kI, "GetProfileInfo", {std::string(".")}, kNotFound, "Not found: ."},
        {"payloads without argument", kI, "GetPayloadsOfType", {}, kParse, "Missing payloadType."},
        {"payloads with a number", kI, "GetPayloadsOfType", {number}, kParse, "Missing payloadType."},
        {"payloads with a string array", kI, "GetPayloadsOfType", {strings}, kParse, "Missing payloadType."},
        {"list ignores arguments", kI, "ListProfiles", {number, bytes}, "", ""},
        {"managed ignores arguments", kI, "IsDeviceManaged", {strings}, "", ""},
        {"server url ignores arguments", kI, "GetMdmServerUrl", {std::string("x")}, "", ""},
        {"supervised ignores arguments", kI, "IsSupervised", {bytes}, "", ""},
        {"install without interface", "", "InstallProfile", {newProfile}, kUnknownMethod, ""},
        {"list without interface", "", "ListProfiles", {}, kUnknownMethod, ""},
        {"install on another interface", "org.example.Other", "InstallProfile", {newProfile}, kUnknownMethod, ""},
        // libdbus itself answers with an empty node: the service publishes no interface description.
        {"introspection shows an empty node", "org.freedesktop.DBus.Introspectable", "Introspect", {}, "", ""},
        {"unknown member", kI, "Frobnicate", {}, kUnknownMethod, ""},
    };
    // Member names on the bus are case-sensitive, so InstallProfile with a small first letter must
    // be as unknown as Frobnicate. A new method is covered here only once its name is added to the
    // list.
    for (const char* member : {"InstallProfile", "RemoveProfile", "ListProfiles", "GetProfileInfo", "IsDeviceManaged",
                               "GetMdmServerUrl", "IsSupervised", "GetPayloadsOfType"}) {
        std::string lower = member;
        lower[0] = static_cast<char>(std::tolower(lower[0]));
        std::vector<BusValue> args;
        // The two calls that would change the store get arguments that would work under the right
        // name. If the daemon ignored case, the store comparison would notice, not just the error
        // name.
        if (lower == "installProfile") args.push_back(newProfile);
        if (lower == "removeProfile") args.push_back(std::string("keeper"));
        cases.push_back({"lower case " + lower, kI, lower, args, kUnknownMethod, ""});
    }
    return cases;
}

class BadInput : public DaemonTest, public ::testing::WithParamInterface<BadCase> {
protected:
    // The base SetUp has to come first, because install needs the daemon and the bus client. A
    // failed install also shows in the ListProfiles check that ends the test.
    void SetUp() override {
        DaemonTest::SetUp();
        install(toBytes(profileYaml("keeper", {{"font", "F1"}})));
    }
};

TEST_P(BadInput, GetsItsAnswerAndChangesNothing) {
    const BadCase& c = GetParam();
    // Taken after SetUp, so keeper belongs to the state that must survive the call.
    const StoreSnapshot before = storeSnapshot();
    // callMethod rather than call, because the row picks the interface, including none at all.
    BusReply r = mBus.callMethod(kServiceName, kObjectPath, c.interface, c.member, c.args);
    if (c.error.empty()) {
        EXPECT_TRUE(r.ok) << r.describe();
    } else {
        EXPECT_EQ(r.errorName, c.error) << r.describe();
        if (!c.text.empty()) {
            EXPECT_EQ(r.errorText, c.text);
        }
    }
    expectStoreUnchanged(before);
    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{"keeper"});
}

// The empty first argument leaves the test names without a prefix, so they start with the suite
// name BadInput.
INSTANTIATE_TEST_SUITE_P(, BadInput, ::testing::ValuesIn(badCases()),
                         [](const auto& info) { return testName(info.param.name); });

// A signal gets no reply, so its effect has to be looked for in the store and the list. Both
// signals carry the names and argument types of real methods; only the message type differs. The
// same client sends ListProfiles after them, so its empty answer comes from a daemon past both.
TEST_F(DaemonTest, ASignalOnTheInterfaceIsIgnored) {
    const StoreSnapshot before = storeSnapshot();
    ASSERT_TRUE(mBus.emitSignal(kObjectPath, kInterface, "InstallProfile",
                                {toBytes(profileYaml("by-signal", {{"font", "F1"}}))}));
    ASSERT_TRUE(mBus.emitSignal(kObjectPath, kInterface, "RemoveProfile", {std::string("keeper")}));
    expectStoreUnchanged(before);
    EXPECT_TRUE(mBus.call("ListProfiles").strings().empty());
}

// InstallProfile reads one argument and RemoveProfile up to two, uuid and password, so "more" is
// surplus in both calls. The surplus must neither cause an error nor change the uuid returned.
TEST_F(DaemonTest, ArgumentsBeyondTheNamedOnesAreIgnored) {
    BusReply r = mBus.call("InstallProfile",
                           {toBytes(profileYaml("extra", {{"font", "F1"}})), std::string("more"), std::int32_t{1}});
    ASSERT_TRUE(r.ok) << r.describe();
    EXPECT_EQ(r.text(), "extra");
    EXPECT_TRUE(mBus.call("RemoveProfile", {std::string("extra"), std::string("pw"), std::string("more")}).ok);
}

}  // namespace
}  // namespace nimbalos::test
