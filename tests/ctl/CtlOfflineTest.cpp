// Drives nimbalprofilectl's offline commands as an administrator would: no
// daemon, no root, real files, the JSON output parsed back.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "TestPki.h"
#include "TestSupport.h"

using nlohmann::json;
using nimbalos::test::sourceDir;
using nimbalos::test::TempDir;
using nimbalos::test::writeText;

namespace {

struct Run {
    int status = -1;
    std::string out;
};

Run ctl(const std::string& args) {
    Run r;
    const std::string cmd = std::string(NIMBAL_CTL) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

json ctlJson(const std::string& args, int wantStatus) {
    const Run r = ctl("--json " + args);
    EXPECT_EQ(r.status, wantStatus) << args << "\n" << r.out;
    return json::parse(r.out, nullptr, false);
}

struct ExampleCase {
    const char* file;
    bool acceptable;
    const char* signingRequiredBy;
};

const ExampleCase kExamples[] = {
    {"wifi-wpa2.yml", true, ""},
    {"wifi-enterprise.yml", true, ""},
    {"ca-certificate.yml", true, ""},
    {"firewall.yml", true, ""},
    {"office.yml", false, "removal-password"},
};

}  // namespace

TEST(CtlValidate, JudgesEveryShippedExample) {
    for (const ExampleCase& c : kExamples) {
        const json r = ctlJson("validate " + sourceDir() + "/examples/" + c.file, c.acceptable ? 0 : 1);
        ASSERT_TRUE(r.is_object()) << c.file;
        EXPECT_EQ(r["envelope"], "none") << c.file;
        EXPECT_TRUE(r["parsed"].get<bool>()) << c.file;
        EXPECT_EQ(r["acceptable"].get<bool>(), c.acceptable) << c.file;
        EXPECT_EQ(r["signingRequiredBy"], c.signingRequiredBy) << c.file;
        EXPECT_FALSE(r["payloads"].empty()) << c.file;
    }
}

TEST(CtlValidate, ClassifiesEachPayloadsHandler) {
    TempDir dir;
    writeText(dir.path() + "/p.yml",
              "id: a\nuuid: b\npayloads:\n  - {type: wifi, uuid: w, ssid: x}\n  - {type: font, uuid: f}\n"
              "  - {type: Wifi, uuid: u}\n");
    const json r = ctlJson("validate " + dir.path() + "/p.yml", 0);
    ASSERT_EQ(r["payloads"].size(), 3u);
    EXPECT_EQ(r["payloads"][0]["handler"], "implemented");
    EXPECT_EQ(r["payloads"][1]["handler"], "logged-only");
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
    for (const auto& b : kBroken) {
        const std::string path = dir.path() + "/" + b.name + ".yml";
        writeText(path, b.text);
        const json r = ctlJson("validate " + path, 1);
        ASSERT_TRUE(r.is_object()) << b.name;
        EXPECT_FALSE(r["parsed"].get<bool>()) << b.name;
        EXPECT_FALSE(r["messages"].empty()) << b.name << ": the refusal must say why";
    }
}

TEST(CtlValidate, TrustsAnEnvelopeSignedByTheGivenCa) {
    nimbalos::test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    TempDir dir;
    const std::vector<uint8_t> der = pki.sign(nimbalos::test::readText(sourceDir() + "/examples/office.yml"));
    writeText(dir.path() + "/office.der", std::string(der.begin(), der.end()));
    const json trusted = ctlJson("validate " + dir.path() + "/office.der --ca " + pki.caFile(), 0);
    EXPECT_EQ(trusted["envelope"], "trusted");
    EXPECT_EQ(trusted["signingRequiredBy"], "");
    // Without the CA the signer is unknown: content readable, signing rule unmet.
    const json unverified = ctlJson("validate " + dir.path() + "/office.der --ca " + dir.path() + "/none.pem", 1);
    EXPECT_EQ(unverified["envelope"], "unverified");
    EXPECT_EQ(unverified["signingRequiredBy"], "removal-password");
}

TEST(CtlUsage, BadUsageExitsTwo) {
    for (const char* args : {"", "frobnicate", "info", "validate", "validate a b", "--bogus list", "preview x",
                             "remove u --password-file"})
        EXPECT_EQ(ctl(args).status, 2) << args;
    EXPECT_EQ(ctl("--help").status, 0);
    EXPECT_EQ(ctl("validate --help").status, 0);
}

TEST(CtlUsage, UnreadableFileFailsWithOne) { EXPECT_EQ(ctl("validate /nonexistent/profile.yml").status, 1); }
