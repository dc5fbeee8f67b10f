// nimbalprofilectl against the real daemon on the sandbox's private bus: each
// command's main path with its table and JSON output, every refusal mapped to
// its sentence and exit status 1, and the removal password from a file and
// from a terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "CtlRunner.h"
#include "ServiceTestFixtures.h"

using nlohmann::json;
using namespace nimbalos::test;

namespace {

// The uuids and the removal password are those written in the example profiles, so the two must
// change together.
const char kWifiUuid[] = "b6007b5c-447e-4449-99d3-55c7888e8af8";
const char kMdmUuid[] = "0b8b4ab5-eb2e-4bd5-b95f-a216541c43a2";
const char kLockedUuid[] = "f7e15c3b-d937-4a3b-855b-2da42ca0c546";
const char kPasswordUuid[] = "dcb5cbc4-33de-4e3d-9080-320954a1b756";
const char kRemovalPassword[] = "Remove-Me-2024";
// Put in front of the tool's command line to run it without root and without extra groups.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

std::string example(const std::string& name) { return sourceDir() + "/examples/" + name; }

// Combines the daemon fixture with files for the tool to read. Profiles get in by two ways:
// installWithTool tests the install command on the way, while the inherited install only prepares
// the state for a test about something else.
class CtlDaemon : public DaemonTest {
protected:
    // A file the tool (and an unprivileged caller) can read.
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = mDir.path() + "/" + name;
        writeText(path, content);
        // The caller running as nobody has to get through the folder to reach the file, so the
        // folder is opened to everyone.
        std::filesystem::permissions(mDir.path(), std::filesystem::perms::all);
        return path;
    }
    std::string signedExample(const std::string& name) {
        // The signed envelope is binary, so it is copied byte by byte into a string. The file
        // takes the last part of the name: payloads/mdm.yml becomes mdm.yml.der.
        const Bytes der = Signers::instance().trusted(readText(example(name)));
        return file(std::filesystem::path(name).filename().string() + ".der", std::string(der.begin(), der.end()));
    }
    // Installs through the tool and expects it to print the uuid.
    void installWithTool(const std::string& path, const std::string& uuid) {
        const CtlResult r = runCtl({"install", path});
        ASSERT_EQ(r.status, 0) << r.err << mLog.dump();
        // The output is the bare uuid and a newline, so a script can take it as it is.
        EXPECT_EQ(r.out, uuid + "\n");
    }
    // GetProfileStatus as the daemon answers it.
    json daemonStatus(const std::string& uuid) {
        const BusReply r = mBus.call("GetProfileStatus", {uuid});
        EXPECT_TRUE(r.ok) << r.describe();
        // Parsing without exceptions: a reply that is not JSON gives a discarded value and the
        // test goes on to its own comparison.
        return json::parse(r.text(), nullptr, false);
    }
    // For commands that must succeed. The checks here do not stop the test, and the callers index
    // the result at once, so an expected refusal goes through ctlJson or runCtl instead.
    json jsonOf(const std::vector<std::string>& args) {
        CtlResult raw;
        json out = ctlJson(args, raw);
        EXPECT_EQ(raw.status, 0) << raw.err;
        EXPECT_FALSE(out.is_discarded()) << raw.out;
        return out;
    }

    TempDir mDir;
};

}  // namespace

TEST_F(CtlDaemon, InstallListInfoPayloadsAndRemoveAsAnAdministratorWould) {
    CtlResult raw;
    const json installed = ctlJson({"install", example("payloads/wifi.yml")}, raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(installed, json({{"uuid", kWifiUuid}}));

    const CtlResult table = runCtl({"list"});
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.out.find(std::string(kWifiUuid) + "   Branch office Wi-Fi"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("1 profile(s)\n"), std::string::npos) << table.out;

    const json list = jsonOf({"list"});
    ASSERT_EQ(list.size(), 1u);
    const json info = jsonOf({"info", kWifiUuid});
    // The list and info commands must describe a profile identically, so the field checks below
    // hold for both.
    EXPECT_EQ(list[0], info);
    EXPECT_EQ(info["name"], "Branch office Wi-Fi");
    EXPECT_EQ(info["removal"], "free");
    EXPECT_EQ(info["trusted"], false);
    EXPECT_EQ(info["payloadCount"], 1);
    EXPECT_NE(runCtl({"info", kWifiUuid}).out.find("          name: Branch office Wi-Fi\n"), std::string::npos);

    const json payloads = jsonOf({"payloads", "wifi"});
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["profileUuid"], kWifiUuid);
    EXPECT_EQ(payloads[0]["ssid"], "Example Branch");
    // The mask has a fixed width: the 18 characters of branch-office-2024 become 8 asterisks, so
    // not even the length shows.
    EXPECT_EQ(payloads[0]["security"]["password"], "********");
    EXPECT_EQ(jsonOf({"payloads", "wifi", "--show-secrets"})[0]["security"]["password"], "branch-office-2024");
    EXPECT_NE(runCtl({"payloads", "wifi"}).out.find("  ssid: Example Branch\n"), std::string::npos);

    const CtlResult removed = runCtl({"remove", kWifiUuid});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, std::string("removed ") + kWifiUuid + "\n");
    EXPECT_TRUE(jsonOf({"list"}).empty());
}

// The daemon's answer carries the secrets (root only); the tool shows them
// only when asked to.
TEST_F(CtlDaemon, PayloadsShowSecretFieldsMaskedUnlessAskedFor) {
    struct Case {
        const char* example;
        const char* type;
        // A JSON pointer, because the secrets lie at different depths: /password is at the top,
        // /eap/password one level down.
        const char* pointer;
        const char* secret;
    };
    const Case kCases[] = {
        {"wifi-enterprise.yml", "wifi", "/eap/password", "Summer-2024-Staff"},
        {"payloads/ethernet.yml", "ethernet", "/eap/password", "Wired-Staff-2024"},
        {"payloads/vpn-l2tp.yml", "vpn", "/l2tp/shared-secret", "Warehouse-PSK-2024"},
        {"payloads/ldap.yml", "ldap", "/password", "Directory-Bind-2024"},
        {"payloads/pkcs12.yml", "pkcs12", "/password", "Demo-Identity-2024"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.example);
        // The profiles pile up over the loop. Each case has a payload type of its own, so
        // filtering by type still gives exactly one entry.
        install(toBytes(readText(example(c.example))));
        const json::json_pointer at(c.pointer);
        const json masked = jsonOf({"payloads", c.type});
        ASSERT_EQ(masked.size(), 1u) << masked;
        EXPECT_EQ(masked[0].at(at), "********");
        EXPECT_EQ(jsonOf({"payloads", c.type, "--show-secrets"})[0].at(at), c.secret);
        const CtlResult text = runCtl({"payloads", c.type});
        EXPECT_EQ(text.out.find(c.secret), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("********"), std::string::npos) << text.out;
        // The flag is given before the command here and after it above; both places must work.
        EXPECT_NE(runCtl({"--show-secrets", "payloads", c.type}).out.find(c.secret), std::string::npos);
    }
}

TEST_F(CtlDaemon, ManagementQueriesAndStatusFollowTheInstalledProfiles) {
    EXPECT_EQ(jsonOf({"managed"}), json({{"managed", false}}));
    EXPECT_EQ(runCtl({"supervised"}).out, "no\n");
    EXPECT_EQ(jsonOf({"mdm-url"}), json({{"mdmServerUrl", ""}}));
    // No state file: the daemon will try to enroll.
    EXPECT_EQ(jsonOf({"status"})["enrollment"], "unknown");
    // A blank after the colon: the daemon does not recognise the state, nor does the tool.
    writeText("/var/lib/nimbalprofiled/zte_state.json", "{\"state\": \"disabled\"}\n");
    EXPECT_EQ(jsonOf({"status"})["enrollment"], "unknown");
    // copy_file below throws if its target already exists, so the hand-written state has to go
    // first.
    std::filesystem::remove("/var/lib/nimbalprofiled/zte_state.json");

    // An MDM profile is only accepted when signed by a trusted signer; the refusal cases show the
    // unsigned one being turned away.
    installWithTool(signedExample("payloads/mdm.yml"), kMdmUuid);
    std::filesystem::copy_file(example("zte/zte_state-enrolled.json"), "/var/lib/nimbalprofiled/zte_state.json");
    EXPECT_EQ(runCtl({"managed"}).out, "yes\n");
    EXPECT_EQ(runCtl({"mdm-url"}).out, "https://mdm.example.com/api/device\n");
    EXPECT_EQ(jsonOf({"supervised"}), json({{"supervised", false}}));
    // Comparing the whole object also catches a key that is missing or one too many. The profile
    // entry must be the daemon's own answer, passed on unchanged.
    EXPECT_EQ(jsonOf({"status"}), json({{"managed", true},
                                        {"supervised", false},
                                        {"mdmServerUrl", "https://mdm.example.com/api/device"},
                                        {"enrollment", "enrolled"},
                                        {"profiles", json::array({daemonStatus(kMdmUuid)})}}));
    const CtlResult table = runCtl({"status"});
    EXPECT_NE(table.out.find("       managed: yes\n"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("    enrollment: enrolled\n"), std::string::npos) << table.out;
    EXPECT_EQ(jsonOf({"info", kMdmUuid})["trusted"], true);
}

TEST_F(CtlDaemon, TextsWithControlCharactersStillMakeValidOutput) {
    // The tool must neither crash on a tab or an escape character in a
    // profile's text nor pass invalid JSON on, and a terminal is shown an
    // escape sequence instead of obeying it.
    const std::string doc =
        profileYaml("tabbed", {{"wifi", "w1", "    ssid: \"A\\tB\\e[2J\"\n"}}, "", "\"Tab\\there\"");
    // YAML turns the escapes in the document into real characters, so the daemon stores a tab in
    // the name, and a tab and an escape character in the ssid. Sent raw to a terminal, ESC [2J
    // would clear the screen.
    installWithTool(file("tabbed.yml", doc), "tabbed");
    const CtlResult table = runCtl({"list"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("Tab\\there"), std::string::npos) << table.out;
    const CtlResult payloads = runCtl({"payloads", "wifi"});
    // The text output spells the control characters out: the tab becomes a backslash and a t, the
    // escape character a backslash and x1b.
    EXPECT_NE(payloads.out.find("ssid: A\\tB\\x1b[2J\n"), std::string::npos) << payloads.out;
    EXPECT_EQ(payloads.out.find('\x1b'), std::string::npos) << payloads.out;
    // In JSON the characters are escaped only on the way; after parsing the original tab is back,
    // so nothing is lost.
    EXPECT_EQ(jsonOf({"list"})[0]["name"], "Tab\there");
    EXPECT_EQ(jsonOf({"info", "tabbed"})["name"], "Tab\there");
    EXPECT_EQ(jsonOf({"payloads", "wifi"})[0]["ssid"], "A\tB\x1b[2J");
}

namespace {

struct RefusalCase {
    const char* name;
    const char* setup;  // example installed signed before the call, or ""
    // An entry starting with @ is a placeholder that argument() turns into the path of a file when
    // the test runs.
    std::vector<std::string> args;
    const char* sentence;
    bool asNobody;
};

// Two rows try to remove the same locked profile: root is told that it is locked, nobody that root
// is needed. The caller is thus judged before the lock.
const RefusalCase kRefusals[] = {
    {"unknown uuid on remove", "", {"remove", "no-such-uuid"}, "no installed profile has that uuid", false},
    {"unknown uuid on info", "", {"info", "no-such-uuid"}, "no installed profile has that uuid", false},
    {"unknown uuid on status", "", {"status", "no-such-uuid"}, "no installed profile has that uuid", false},
    {"locked profile", "removal/locked.yml", {"remove", kLockedUuid}, "the profile is locked against removal", false},
    {"no password given",
     "removal/password.yml",
     {"remove", kPasswordUuid},
     "the removal password is missing or wrong",
     false},
    {"unsigned mdm",
     "",
     {"install", "@examples/payloads/mdm.yml"},
     "the profile must be signed by a trusted signer",
     false},
    {"tampered envelope",
     "",
     {"install", "@tampered"},
     "the profile's signature is invalid or the document was altered",
     false},
    {"not a profile", "", {"install", "@junk"}, "the daemon refused the request as malformed", false},
    {"install as nobody", "", {"install", "@examples/payloads/wifi.yml"}, "permission denied: this needs root", true},
    {"payloads as nobody", "", {"payloads", "wifi"}, "permission denied: this needs root", true},
    {"remove as nobody", "removal/locked.yml", {"remove", kLockedUuid}, "permission denied: this needs root", true},
    {"verify as nobody", "removal/locked.yml", {"verify"}, "permission denied: this needs root", true},
};

class CtlRefusal : public CtlDaemon, public ::testing::WithParamInterface<RefusalCase> {
protected:
    // Turns a placeholder into a file in the test's own folder and passes anything else through.
    // "@examples/" has 10 characters, so "@examples/payloads/wifi.yml" leads to the example
    // payloads/wifi.yml.
    std::string argument(const std::string& arg) {
        if (arg == "@tampered") {
            Bytes der = Signers::instance().trusted(readText(example("payloads/wifi.yml")));
            const std::string text(der.begin(), der.end());
            const size_t at = text.find("Example Branch");
            std::string bad = text;
            // Changes one letter, "Example" to "example", inside the signed content. The length
            // stays the same, so the envelope still parses and only the signature no longer fits.
            // This relies on the signer embedding the text as plain bytes.
            bad[at] = 'e';
            return file("tampered.der", bad);
        }
        // The bracket is never closed, so this is not even valid YAML.
        if (arg == "@junk") return file("junk.yml", "just: [a, list\n");
        // A copy, so that an unprivileged caller can read it wherever the checkout lies.
        if (arg.rfind("@examples/", 0) == 0)
            return file(std::filesystem::path(arg).filename().string(), readText(example(arg.substr(10))));
        return arg;
    }
};

}  // namespace

TEST_P(CtlRefusal, SaysWhyAndExitsWithOne) {
    const RefusalCase& c = GetParam();
    if (*c.setup) install(Signers::instance().trusted(readText(example(c.setup))));
    // Taken after the setup profile is in, so the comparison at the end covers only what the
    // refused command did.
    const StoreSnapshot before = storeSnapshot();
    std::vector<std::string> args;
    // Resolved here and not in the table, because the files need the temporary folder of the
    // running fixture.
    for (const std::string& a : c.args) args.push_back(argument(a));
    const CtlResult r = runCtl(args, c.asNobody ? kAsNobody : std::vector<std::string>{});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The sentence must come first on stderr, right after the tool's name; more text may follow
    // it.
    EXPECT_EQ(r.err.rfind(std::string("nimbalprofilectl: ") + c.sentence, 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    expectStoreUnchanged(before);
}

INSTANTIATE_TEST_SUITE_P(, CtlRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return testName(info.param.name); });

TEST_F(CtlDaemon, ReadingCommandsNeedNoRoot) {
    install(toBytes(readText(example("payloads/wifi.yml"))));
    // Naming the type of the first entry lets the others be plain brace lists.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                                 {"info", kWifiUuid},
                                                 {"managed"},
                                                 {"supervised"},
                                                 {"mdm-url"},
                                                 {"status"},
                                                 {"status", kWifiUuid}}) {
        const CtlResult r = runCtl(args, kAsNobody);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    // The enrollment state comes from a file that nobody cannot read. The tool says so in that one
    // field and still exits with 0, as the loop has shown.
    EXPECT_NE(runCtl({"status"}, kAsNobody).out.find("    enrollment: not readable\n"), std::string::npos);
}

TEST_F(CtlDaemon, ADaemonThatIsNotRunningIsSaidSo) {
    ASSERT_TRUE(mDaemon.stop());
    // Reading, changing and checking commands are all covered, and status both with and without a
    // uuid, so no path may fall back to a different message.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"remove", kWifiUuid}, {"status"}, {"status", kWifiUuid}, {"verify"}}) {
        const CtlResult r = runCtl(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err.rfind("nimbalprofilectl: the nimbalprofiled daemon is not running", 0), 0u) << r.err;
    }
}

TEST_F(CtlDaemon, RemoveReadsThePasswordFromAFile) {
    install(Signers::instance().trusted(readText(example("removal/password.yml"))));
    // A wrong password must leave the profile in place, or the second attempt would have nothing
    // to remove.
    const CtlResult wrong = runCtl({"remove", kPasswordUuid, "--password-file", file("wrong", "not-it\n")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("the removal password is missing or wrong"), std::string::npos) << wrong.err;
    // The file ends in a newline that is not part of the password, as an editor would leave it,
    // and the tool must drop it before asking the daemon.
    const CtlResult right =
        runCtl({"remove", kPasswordUuid, "--password-file", file("right", std::string(kRemovalPassword) + "\n")});
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_FALSE(std::filesystem::exists(std::string("/var/lib/nimbalprofiled/profiles/") + kPasswordUuid));
    EXPECT_EQ(runCtl({"remove", kPasswordUuid, "--password-file", mDir.path() + "/missing"}).status, 1);
}

TEST_F(CtlDaemon, RemoveAsksForThePasswordOnTheTerminalWithoutEcho) {
    install(Signers::instance().trusted(readText(example("removal/password.yml"))));
    bool prompted = false;
    // Types the answer once the prompt has appeared and reports through the last argument whether
    // it did. On a terminal the output and the error messages arrive in one stream, so the
    // sentence is sought in out.
    const CtlResult wrong = runCtlOnTerminal({"remove", kPasswordUuid}, "Removal password: ", "not-it", prompted);
    EXPECT_TRUE(prompted) << wrong.out;
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.out.find("the removal password is missing or wrong"), std::string::npos) << wrong.out;

    const CtlResult right =
        runCtlOnTerminal({"remove", kPasswordUuid}, "Removal password: ", kRemovalPassword, prompted);
    EXPECT_TRUE(prompted) << right.out;
    EXPECT_EQ(right.status, 0) << right.out;
    EXPECT_NE(right.out.find(std::string("removed ") + kPasswordUuid), std::string::npos) << right.out;
    // What a terminal echoes becomes part of its output, so a password typed with echo on would be
    // found here.
    EXPECT_EQ(right.out.find(kRemovalPassword), std::string::npos) << "the password was echoed: " << right.out;
    // Asks the daemon directly, so the result does not depend on the tool's own words.
    EXPECT_TRUE(mBus.call("ListProfiles").strings().empty());
}

TEST_F(CtlDaemon, CtrlCAtThePasswordPromptGivesTheTerminalItsEchoBack) {
    install(Signers::instance().trusted(readText(example("removal/password.yml"))));
    bool prompted = false;
    // The byte 3 is what Ctrl-C sends; the terminal turns it into a SIGINT for the tool.
    const CtlResult r = runCtlOnTerminal({"remove", kPasswordUuid}, "Removal password: ", "\x03", prompted);
    EXPECT_TRUE(prompted) << r.out;
    // The status is -1 because the tool was ended by the signal and has no exit code. It must put
    // the echo back before it dies, and the profile must still be installed.
    EXPECT_EQ(r.status, -1) << "the tool should have died of its SIGINT: " << r.out;
    EXPECT_TRUE(r.terminalEchoes) << "the terminal was left without echo";
    EXPECT_EQ(mBus.call("ListProfiles").strings().size(), 1u);
}

TEST_F(CtlDaemon, AFreeProfileIsRemovedWithoutAPrompt) {
    install(toBytes(readText(example("payloads/wifi.yml"))));
    // Starts as true, so the check fails if the runner never sets it.
    bool prompted = true;
    const CtlResult r = runCtlOnTerminal({"remove", kWifiUuid}, "Removal password: ", "unused", prompted);
    EXPECT_FALSE(prompted) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(CtlDaemon, ListAndInfoShowTheTrustLevel) {
    const std::string yaml = readText(example("payloads/wifi.yml"));
    const Bytes untrusted = Signers::instance().untrusted(yaml);
    // A valid signature from an unknown signer does not stop this install; it only lowers the
    // trust level.
    installWithTool(file("wifi.der", std::string(untrusted.begin(), untrusted.end())), kWifiUuid);
    const CtlResult info = runCtl({"info", kWifiUuid});
    EXPECT_NE(info.out.find("   trust level: unverified\n"), std::string::npos) << info.out;
    // The label reads "trust level", so "trusted" can only come from a value. The search would
    // find "untrusted" as well.
    EXPECT_EQ(info.out.find("trusted"), std::string::npos) << "a signer outside the profile CA is not trusted";
    EXPECT_EQ(jsonOf({"info", kWifiUuid})["trustLevel"], "unverified");
    const CtlResult table = runCtl({"list"});
    EXPECT_NE(table.out.find("TRUST"), std::string::npos) << table.out;
    // The end of the row: removal mode, trust level and number of payloads. The padding between
    // the columns is part of the match.
    EXPECT_NE(table.out.find("free       unverified 1\n"), std::string::npos) << table.out;
}

TEST_F(CtlDaemon, TargetsShowWhichPayloadIsInEffect) {
    // The order of the installs matters: the locked profile takes the time-server setting first,
    // so the later profile's payload has to wait.
    installWithTool(signedExample("removal/locked.yml"), kLockedUuid);
    installWithTool(example("payloads/wifi.yml"), kWifiUuid);
    const std::string later = profileYaml("later", {{"time-server", "T2", "    server: ntp.later.example\n"}});
    installWithTool(file("later.yml", later), "later");
    const CtlResult table = runCtl({"targets"});
    ASSERT_EQ(table.status, 0) << table.err;
    // The setting is the heading, followed by the payload in effect and then the waiting one.
    EXPECT_NE(table.out.find(std::string("time-server\n  in effect  profile ") + kLockedUuid +
                             " (time-server f346898d-a8b1-43b3-a781-821a822f6343)\n  waiting    profile later "
                             "(time-server T2)\n"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("connection:5f62f800-94f1-48f4-ba32-064564df1b92\n  in effect  profile "),
              std::string::npos)
        << table.out;
    // Settings are counted, not payloads: time-server has two payloads and counts once.
    EXPECT_NE(table.out.find("2 setting(s)\n"), std::string::npos) << table.out;
    const json targets = jsonOf({"targets"});
    ASSERT_EQ(targets.size(), 2u);
    // The connection target sorts before time-server, hence index 1.
    EXPECT_EQ(targets[1]["target"], "time-server");
    EXPECT_EQ(targets[1]["payloads"][1],
              json({{"profileUuid", "later"}, {"type", "time-server"}, {"payloadUuid", "T2"}, {"inEffect", false}}));
    // The error names a file and not the daemon: the tool reads the list of targets itself, and
    // nobody may not open it.
    const CtlResult denied = runCtl({"targets"}, kAsNobody);
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find("cannot read /var/lib/nimbalprofiled/targets.list"), std::string::npos) << denied.err;
}

TEST_F(CtlDaemon, StatusShowsEachProfileAndEachPayloadAsTheDaemonAnswers) {
    installWithTool(signedExample("removal/locked.yml"), kLockedUuid);
    // Refused the locked profile's time servers: a conflict naming the holder.
    installWithTool(file("later.yml", profileYaml("later", {{"time-server", "T2", "    server: ntp.later.example\n"}})),
                    "later");
    // A web-clip payload is accepted but only logged, which gives the table a third kind of state.
    installWithTool(file("logged.yml", profileYaml("logged", {{"web-clip", "clip1"}}, "", "Logged only")), "logged");

    const json all = jsonOf({"status"});
    ASSERT_EQ(all["profiles"].size(), 3u) << all.dump();
    // Each entry is compared with a fresh answer of the daemon for its uuid, so the tool may
    // neither add to it nor drop a field.
    for (const json& status : all["profiles"]) EXPECT_EQ(status, daemonStatus(status["uuid"])) << status.dump();
    EXPECT_EQ(jsonOf({"status", "later"}), daemonStatus("later"));

    const CtlResult table = runCtl({"status"});
    ASSERT_EQ(table.status, 0) << table.err;
    // The empty line between the summary and the table header is part of the expected layout.
    EXPECT_NE(table.out.find("    enrollment: unknown\n\nUUID "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("logged                                 Logged only                  logged-only  never\n"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("3 profile(s)\n"), std::string::npos) << table.out;

    const CtlResult later = runCtl({"status", "later"});
    ASSERT_EQ(later.status, 0) << later.err;
    // The match stops after the first two digits of the year, since the rest depends on the clock.
    EXPECT_EQ(later.out.rfind("profile later: conflict, installed 20", 0), 0u) << later.out;
    // The dashes stand for values this payload does not have, as it was never applied. The reason
    // names the profile that holds the setting.
    EXPECT_NE(later.out.find(std::string("T2                                     time-server        conflict     ") +
                             "-                    -                    target time-server is held by profile " +
                             kLockedUuid + "\n"),
              std::string::npos)
        << later.out;
    EXPECT_NE(runCtl({"status", "logged"})
                  .out.find("clip1                                  web-clip           logged-only  "),
              std::string::npos);
}

TEST_F(CtlDaemon, AnExpiredProfileIsShownSoAndStaysInstalled) {
    std::string doc = profileYaml("short", {{"web-clip", "clip1"}}, "free");
    // Placed just before the payloads key, so the line belongs to the profile's header. The two
    // leading blanks must fit the indentation profileYaml uses.
    doc.insert(doc.find("payloads:"), "  expires-after: 2\n");
    installWithTool(file("short.yml", doc), "short");
    // Must run within the two seconds of the profile's life, so nothing slow may come between the
    // install and this line.
    EXPECT_EQ(jsonOf({"status", "short"})["expired"], false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls every 200 ms for at most 15 seconds. Running out of time is not reported here; the
    // check of "expired" below then fails and prints the status.
    while (!daemonStatus("short")["expired"].get<bool>() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const json status = jsonOf({"status", "short"});
    EXPECT_EQ(status["expired"], true) << status.dump();
    // The text output shows the same time as the JSON with " (expired)" added, so the expected
    // text is built from the JSON value.
    const std::string expiry = status["expiresAt"].get<std::string>() + " (expired)";
    EXPECT_NE(runCtl({"status", "short"}).out.find(", expires " + expiry + "\n"), std::string::npos);
    EXPECT_NE(runCtl({"status"}).out.find(expiry + "\n"), std::string::npos);
    // Expiry only marks the profile; the daemon does not remove it by itself.
    EXPECT_EQ(mBus.call("ListProfiles").strings(), Strings{"short"});
}

namespace {

struct MonitorCase {
    const char* name;
    bool json;
    // Either signal must end the monitor cleanly with status 0.
    int stopSignal;
    const char* installed;  // what the line of each signal holds
    const char* payload;
    const char* removed;
};

// The time differs with every run. It comes first in a text line, so those texts begin with the
// blank after it; it comes last in the JSON, so those end where its value begins.
const MonitorCase kMonitorCases[] = {
    {"lines ended by Ctrl-C", false, SIGINT, " ProfileInstalled uuid=watched\n",
     " PayloadStatusChanged profile=watched payload=clip1 state=logged-only\n", " ProfileRemoved uuid=watched\n"},
    {"json ended by SIGTERM", true, SIGTERM, R"({"signal":"ProfileInstalled","uuid":"watched","time":")",
     R"({"signal":"PayloadStatusChanged","profile":"watched","payload":"clip1","state":"logged-only","time":")",
     R"({"signal":"ProfileRemoved","uuid":"watched","time":")"},
};

class CtlMonitor : public CtlDaemon, public ::testing::WithParamInterface<MonitorCase> {
protected:
    // The bus name of the connection that process `pid` holds.
    std::string uniqueNameOf(pid_t pid) {
        const char* bus[] = {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
        // The bus lists its names without their processes, so each one has to be asked for its
        // process id. Returns an empty string when no connection belongs to the pid.
        for (const std::string& name : mBus.callMethod(bus[0], bus[1], bus[2], "ListNames").strings()) {
            // Unique names begin with a colon, such as :1.42; the well-known ones are skipped.
            if (name.empty() || name[0] != ':') continue;
            const BusReply owner = mBus.callMethod(bus[0], bus[1], bus[2], "GetConnectionUnixProcessID", {name});
            // A connection can close between the two calls, and the bus then answers with an
            // error. The id arrives as an unsigned 32-bit number; any other type counts as not
            // found.
            const auto* found =
                owner.ok && !owner.values.empty() ? std::get_if<std::uint32_t>(&owner.values[0]) : nullptr;
            if (found != nullptr && static_cast<pid_t>(*found) == pid) return name;
        }
        return "";
    }
};

}  // namespace

TEST_P(CtlMonitor, AnUnprivilegedUserSeesEachSignalOfTheServiceOnly) {
    const MonitorCase& c = GetParam();
    std::vector<std::string> args{"monitor"};
    if (c.json) args.insert(args.begin(), "--json");
    CtlProcess monitor(args, kAsNobody);
    // Signals are not stored for late listeners, so nothing may be sent before the monitor says it
    // is watching.
    ASSERT_TRUE(monitor.waitErr("watching the daemon's signals", std::chrono::seconds(10))) << monitor.result().err;

    // Anyone may send a signal of that name, to all or to the monitor
    // alone; only the service's are shown.
    EXPECT_TRUE(BusClient::asUser("nobody").emitSignal(kObjectPath, kInterface, "ProfileRemoved",
                                                       {std::string("spoofed")}));
    // A signal meant for the monitor alone needs the unique name of its connection as the
    // destination.
    const std::string monitorName = uniqueNameOf(monitor.pid());
    ASSERT_FALSE(monitorName.empty());
    EXPECT_EQ(shell("setpriv --reuid=nobody --regid=nogroup --clear-groups dbus-send --system --type=signal --dest=" +
                    monitorName + " " + kObjectPath + " " + kInterface + ".ProfileRemoved string:spoofed-directly"),
              0);
    // The genuine signals are sent after the spoofed ones, so waiting for them also gives the
    // spoofed ones time to show up.
    install(toBytes(profileYaml("watched", {{"web-clip", "clip1"}})));
    EXPECT_TRUE(monitor.waitOut(c.installed, std::chrono::seconds(10))) << monitor.result().out;
    EXPECT_TRUE(monitor.waitOut(c.payload, std::chrono::seconds(10))) << monitor.result().out;
    // Remembers how much has been printed, so that only output after this point counts for the
    // removal.
    const size_t beforeRemoval = monitor.result().out.size();
    ASSERT_TRUE(remove("watched").ok);
    EXPECT_TRUE(monitor.waitOut(c.removed, std::chrono::seconds(10), beforeRemoval)) << monitor.result().out;

    const CtlResult r = monitor.stop(c.stopSignal);
    EXPECT_EQ(r.status, 0) << r.err;
    // Finds both spoofed uuids, as "spoofed-directly" begins with the same word.
    EXPECT_EQ(r.out.find("spoofed"), std::string::npos) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // In JSON mode each line must be a complete object by itself. In text mode a time such as
        // YYYY-MM-DDTHH:MM:SS fills positions 0 to 18, which puts the Z at 19.
        if (c.json)
            EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
        else
            EXPECT_EQ(line.find("Z "), 19u) << "each line begins with its time: " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(, CtlMonitor, ::testing::ValuesIn(kMonitorCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST_F(CtlDaemon, MonitorWaitsForTheDaemonAndFollowsItAcrossARestart) {
    // The monitor has to start while nobody owns the service's bus name, and must wait instead of
    // giving up.
    ASSERT_TRUE(mDaemon.stop());
    CtlProcess monitor({"monitor"});
    ASSERT_TRUE(monitor.waitErr("watching the daemon's signals", std::chrono::seconds(10))) << monitor.result().err;
    ASSERT_TRUE(mDaemon.start());
    install(toBytes(profileYaml("first", {{"web-clip", "clip1"}})));
    EXPECT_TRUE(monitor.waitOut(" ProfileInstalled uuid=first\n", std::chrono::seconds(10))) << monitor.result().out;
    // A new process owns the name now: its signals are the ones shown.
    ASSERT_TRUE(mDaemon.restart());
    install(toBytes(profileYaml("second", {{"web-clip", "clip2"}})));
    EXPECT_TRUE(monitor.waitOut(" ProfileInstalled uuid=second\n", std::chrono::seconds(10))) << monitor.result().out;
    EXPECT_EQ(monitor.stop(SIGINT).status, 0);
}

TEST_F(CtlDaemon, VerifyPutsAHandEditedFileBackAndSaysSo) {
    const char certProfile[] = "c17c0881-b42a-4c8e-8bcb-6bc8727ea0f0";
    const char certPayload[] = "64298430-b864-46a0-9d2a-861625bd7914";
    installWithTool(example("payloads/cert.yml"), certProfile);
    // The handler names the certificate file after the payload's uuid, not after the profile's.
    const std::string managed = std::string("/usr/local/share/ca-certificates/nimbalos/") + certPayload + ".crt";
    // Kept so that the repair can be compared byte for byte with what the install wrote.
    const std::string written = readText(managed);
    writeText(managed, "an administrator's edit\n");

    const CtlResult r = runCtl({"verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string place = std::string(certPayload) + " (cert, profile " + certProfile + ")";
    // Both lines are expected for the same payload: one says the file had changed, the other that
    // it was put back.
    EXPECT_NE(r.out.find("drifted    " + place), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("corrected  " + place), std::string::npos) << r.out;
    EXPECT_EQ(readText(managed), written);
    EXPECT_EQ(daemonStatus(certProfile)["payloads"][0]["state"], "corrected");

    CtlResult raw;
    // A second run must find nothing to do, which proves that the first one really repaired the
    // file.
    const json again = ctlJson({"verify"}, raw);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(again["drifted"], json::array()) << again.dump();
    EXPECT_EQ(again["failed"], json::array()) << again.dump();
    EXPECT_EQ(again["failing"], json::array()) << again.dump();
    // Without this, three empty lists could also mean that nothing was checked.
    EXPECT_GE(again["checked"].get<int>(), 1) << again.dump();
}

TEST_F(CtlDaemon, VerifyExitsWithOneWhileAPayloadStaysFailed) {
    const char wrongPassword[] = "Not-The-Demo-Password";
    std::string doc = readText(example("payloads/pkcs12.yml"));
    // 18 is the length of "Demo-Identity-2024", so exactly the right password is replaced by the
    // wrong one.
    doc.replace(doc.find("Demo-Identity-2024"), 18, wrongPassword);
    // The install succeeds although its payload cannot be opened; the failure belongs to the
    // payload and comes up in verify.
    installWithTool(file("pkcs12.yml", doc), "d2149e72-f2b4-4e5f-be57-8e55f9ddf151");
    const char payload[] = "4a1a9639-b7a7-4d81-9406-92cf525e653d";

    const CtlResult r = runCtl({"verify"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(payload) + " (pkcs12, profile d2149e72-f2b4-4e5f-be57-8e55f9ddf151): "),
              std::string::npos)
        << r.out;
    // The line gives a reason for the failure, and that reason may not quote the password.
    EXPECT_EQ(r.out.find(wrongPassword), std::string::npos) << r.out;
    CtlResult raw;
    const json answer = ctlJson({"verify"}, raw);
    EXPECT_EQ(raw.status, 1);
    // The second run still lists the payload and exits with 1 again: reporting a failure once does
    // not settle it.
    EXPECT_EQ(answer["failing"], json::array({payload})) << answer.dump();
}
