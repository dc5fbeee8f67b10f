// Drives nimbalprofilectl's offline commands as an administrator would: no
// daemon, no root, real files, the JSON output parsed back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "CtlRunner.h"
#include "TestPki.h"
#include "TestSupport.h"

using nimbalos::test::sourceDir;
using nimbalos::test::TempDir;
using nimbalos::test::writeText;
using nlohmann::json;

namespace {

// Splitting goes by whitespace, so an argument that itself holds a space cannot be passed this
// way, and an empty line gives no arguments at all.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

nimbalos::test::CtlResult ctl(const std::string& args) { return nimbalos::test::runCtl(words(args)); }

// A wrong status is only an EXPECT failure, so the JSON still comes back for further checks.
// Output that does not parse comes back as a discarded value instead of throwing, so a test that
// depends on the shape asserts it first.
json ctlJson(const std::string& args, int wantStatus) {
    nimbalos::test::CtlResult r;
    const json out = nimbalos::test::ctlJson(words(args), r);
    EXPECT_EQ(r.status, wantStatus) << args << "\n" << r.out << r.err;
    return out;
}

}  // namespace

TEST(CtlValidate, ClassifiesEachPayloadsHandler) {
    TempDir dir;
    writeText(dir.path() + "/p.yml",
              "id: a\nuuid: b\npayloads:\n  - {type: wifi, uuid: w, ssid: x}\n  - {type: font, uuid: f}\n"
              "  - {type: Wifi, uuid: u}\n");
    // Status 0 although only one of the three payloads is implemented: a handler that is
    // logged-only or unknown does not get the profile refused.
    const json r = ctlJson("validate " + dir.path() + "/p.yml", 0);
    // Indexing a const JSON array past its end is undefined, so the size has to be settled before
    // the elements are read.
    ASSERT_EQ(r["payloads"].size(), 3u);
    EXPECT_EQ(r["payloads"][0]["handler"], "implemented");
    EXPECT_EQ(r["payloads"][1]["handler"], "logged-only");
    // Type names are matched with their case: "Wifi" differs from the implemented "wifi" by its
    // capital alone.
    EXPECT_EQ(r["payloads"][2]["handler"], "unknown");
}

TEST(CtlValidate, ReportsWhyABrokenDocumentIsRefused) {
    TempDir dir;
    const struct {
        const char* name;
        const char* text;
    } kBroken[] = {
        {"no-uuid", "id: a\npayloads: []\n"},
        {"truncated", "id: a\nuuid: b\npayloads:\n  - {type: wifi, uuid: "},
        {"junk", "\x01\x02\xff\xfe garbage ]]]"},
    };
    // The three texts fail differently: a missing key in sound YAML, a mapping cut off before its
    // closing brace, and bytes that are no document. Each must still yield a JSON object with
    // status 1.
    for (const auto& b : kBroken) {
        const std::string path = dir.path() + "/" + b.name + ".yml";
        writeText(path, b.text);
        const json r = ctlJson("validate " + path, 1);
        ASSERT_TRUE(r.is_object()) << b.name;
        EXPECT_FALSE(r["parsed"].get<bool>()) << b.name;
        EXPECT_FALSE(r["messages"].empty()) << b.name << ": the refusal must say why";
    }
}

TEST(CtlValidate, WarnsOfAUuidTheDaemonCannotStore) {
    TempDir dir;
    // The text is sound YAML and has its id and uuid, so it parses; it is refused later, because
    // ".." as a file name means the parent folder. Hence parsed is true while acceptable is false.
    writeText(dir.path() + "/p.yml", "id: a\nuuid: ..\n");
    const json r = ctlJson("validate " + dir.path() + "/p.yml", 1);
    EXPECT_TRUE(r["parsed"].get<bool>());
    EXPECT_FALSE(r["acceptable"].get<bool>());
    // The whole array is compared, so an additional message fails the test as much as a missing
    // one.
    EXPECT_EQ(r["messages"],
              json::array({"profile uuid '..' is not usable as a file name: the daemon cannot store the profile"}));
}

TEST(CtlValidate, TrustsAnEnvelopeSignedByTheGivenCa) {
    nimbalos::test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    TempDir dir;
    const std::vector<uint8_t> der = pki.sign(nimbalos::test::readText(sourceDir() + "/examples/office.yml"));
    // The envelope is binary. Building the string from iterators keeps its zero bytes, where a C
    // string would end at the first one.
    writeText(dir.path() + "/office.der", std::string(der.begin(), der.end()));
    const json trusted = ctlJson("validate " + dir.path() + "/office.der --ca " + pki.caFile(), 0);
    EXPECT_EQ(trusted["envelope"], "trusted");
    EXPECT_EQ(trusted["signingRequiredBy"], "");
    // Without the CA the signer is unknown: content readable, signing rule unmet.
    const json unverified = ctlJson("validate " + dir.path() + "/office.der --ca " + dir.path() + "/none.pem", 1);
    EXPECT_EQ(unverified["envelope"], "unverified");
    EXPECT_EQ(unverified["signingRequiredBy"], "removal-password");
}

TEST(CtlValidate, RefusesATamperedEnvelopeInWords) {
    nimbalos::test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    TempDir dir;
    std::vector<uint8_t> der = pki.sign(nimbalos::test::readText(sourceDir() + "/examples/office.yml"));
    std::string bytes(der.begin(), der.end());
    // The signed content lies readable inside the envelope, so a text search finds it.
    const size_t at = bytes.find("uuid:");
    ASSERT_NE(at, std::string::npos);
    // "uuid:" takes five bytes and a space the sixth, so offset 7 is the second character of the
    // value. Flipping one bit keeps every length as it was; only the content stops matching its
    // signature.
    bytes[at + 7] ^= 1;  // inside the signed content
    writeText(dir.path() + "/office.der", bytes);
    EXPECT_EQ(ctlJson("validate " + dir.path() + "/office.der --ca " + pki.caFile(), 1)["envelope"], "invalid");

    // The same file once more without --json, since the text report is put together for people and
    // its wording and columns are matched exactly.
    const auto text = ctl("validate " + dir.path() + "/office.der --ca " + pki.caFile());
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("envelope:     INVALID: the profile would be refused\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("verdict:      the daemon would refuse this profile\n"), std::string::npos) << text.out;
    const auto good = ctl("validate " + sourceDir() + "/examples/payloads/firewall.yml");
    EXPECT_EQ(good.status, 0);
    EXPECT_NE(good.out.find("  firewall           cc444976-2440-4f44-8812-58d95d77ffc4   applied by its handler\n"),
              std::string::npos)
        << good.out;
    EXPECT_NE(good.out.find("verdict:      the daemon would install this profile\n"), std::string::npos) << good.out;
}

TEST(CtlUsage, BadUsageExitsTwo) {
    // In order: no command, an unknown command, a command without its operand (twice), one operand
    // too many, an unknown option, preview without --root, and an option without its value. Status
    // 2 keeps these apart from status 1, which a refused profile gives.
    for (const char* args : {"", "frobnicate", "info", "validate", "validate a b", "--bogus list", "preview x",
                             "remove u --password-file"})
        EXPECT_EQ(ctl(args).status, 2) << args;
    EXPECT_EQ(ctl("--help").status, 0);
    EXPECT_EQ(ctl("validate --help").status, 0);
}

TEST(CtlUsage, TheCommandsThatShowSecretsOfferToShowThem) {
    for (const char* command : {"payloads", "preview"}) {
        const auto r = ctl(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find("[--show-secrets]"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("******** unless --show-secrets"), std::string::npos) << r.out;
    }
}

// The command line is well formed here, so the failure counts as 1 and not as bad usage.
TEST(CtlUsage, UnreadableFileFailsWithOne) { EXPECT_EQ(ctl("validate /nonexistent/profile.yml").status, 1); }

TEST(CtlUsage, ABusThatIsNotThereIsSaidSo) {
    TempDir dir;
    // The prefix goes before the tool on the command line, so env changes the bus address for this
    // one child and not for the test process. The socket path lies in a fresh folder where nothing
    // listens.
    const auto r =
        nimbalos::test::runCtl({"list"}, {"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.path() + "/bus"});
    EXPECT_EQ(r.status, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("nimbalprofilectl: the system bus is not running", 0), 0u) << r.err;
}
