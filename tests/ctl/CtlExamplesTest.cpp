// Keeps the documentation and the example files honest: every example is
// judged by the real validator, every YAML block of the docs is an example
// file, every log line the docs quote is one the code writes, and the
// enrollment examples are what the enrollment code sends and reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "CtlRunner.h"
#include "RootPath.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "payloads/PayloadHandler.h"
#include "zte/DeviceIdentity.h"
#include "zte/ZTELookupClient.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace nimbalos::test;

namespace {

// Examples that carry a payload type the signing rule reserves for trusted
// signers: unsigned they must be refused for exactly that type.
const std::map<std::string, std::string> kNeedsSignature = {
    {"office.yml", "removal-password"},
    {"payloads/mdm.yml", "mdm"},
    {"removal/password.yml", "removal-password"},
    {"zte/enrollment-profile.yml", "mdm"},
};

std::string examplesDir() { return sourceDir() + "/examples"; }

// Paths below examples/ of every file whose name ends in `suffix`, sorted.
std::vector<std::string> exampleFiles(const std::string& suffix) {
    // Paths are relative to examples/, the same form as the keys of kNeedsSignature, so
    // "payloads/mdm.yml" can be looked up there directly.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(examplesDir())) {
        const std::string p = e.path().string();
        // The size test has to come before the compare: p.size() - suffix.size() is unsigned and
        // would wrap round for a path shorter than the suffix.
        if (e.is_regular_file() && p.size() > suffix.size() &&
            p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(fs::relative(e.path(), examplesDir()).string());
    }
    // Directory iteration has no specified order; sorting keeps the order of failures the same
    // from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

// One fenced block of a Markdown file under docs/. The name keeps its "examples/" prefix, so it is
// joined to sourceDir(), not to examplesDir().
struct DocBlock {
    std::string doc;
    size_t line = 0;  // of the opening fence
    std::string lang;
    std::string name;  // the examples/ file it names, or ""
    std::string body;
};

// The example a block shows is named in backticks on the last text line
// before its fence ("From `examples/payloads/wifi.yml`:").
std::string namedExample(const std::string& line) {
    static const std::regex kName("`(examples/[^`]+)`");
    std::string name;
    // Each match overwrites the one before, so the last file named on the line wins: "Unlike
    // `examples/a.yml`, `examples/b.yml` says:" gives examples/b.yml. With no match the name stays
    // empty.
    for (std::sregex_iterator it(line.begin(), line.end(), kName), end; it != end; ++it) name = (*it)[1];
    return name;
}

// Walks each .md file directly in docs/ line by line, being either inside a block (open is set) or
// in running text. Subdirectories are not entered.
std::vector<DocBlock> docBlocks() {
    std::vector<DocBlock> blocks;
    for (const auto& e : fs::directory_iterator(sourceDir() + "/docs")) {
        if (e.path().extension() != ".md") continue;
        std::istringstream in(readText(e.path().string()));
        // lastText belongs to one document and is not cleared by a block, so two blocks with no
        // text between them both take the name from the same line.
        std::string line, lastText;
        // Points into the vector, which is sound only because nothing is pushed while a block is
        // open; a push_back could move the elements and leave the pointer dangling.
        DocBlock* open = nullptr;
        for (size_t n = 1; std::getline(in, line); ++n) {
            if (open) {
                // Only a line of exactly three backticks closes a block. Anything else is body,
                // with the newline that getline removed put back so that the body can be compared
                // with a file.
                if (line == "```")
                    open = nullptr;
                else
                    open->body += line + "\n";
                continue;
            }
            if (line.rfind("```", 0) == 0) {
                // What follows the three backticks is the language: "```yaml" gives "yaml", a bare
                // fence gives "".
                blocks.push_back({e.path().filename().string(), n, line.substr(3), namedExample(lastText), ""});
                open = &blocks.back();
                continue;
            }
            // Blank lines are passed over, so the sentence naming the example may be separated
            // from its fence by an empty line.
            if (!line.empty()) lastText = line;
        }
        EXPECT_EQ(open, nullptr) << e.path() << ": a fence is never closed";
    }
    return blocks;
}

}  // namespace

TEST(ShippedExamples, EachIsJudgedByTheValidatorAsDocumented) {
    const std::vector<std::string> files = exampleFiles(".yml");
    // Without a lower bound, a moved or emptied directory would let the loop below pass without
    // checking anything.
    ASSERT_GE(files.size(), 20u);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        CtlResult raw;
        const json r = ctlJson({"validate", examplesDir() + "/" + file}, raw);
        ASSERT_TRUE(r.is_object()) << raw.out << raw.err;
        const auto needs = kNeedsSignature.find(file);
        const bool signedOnly = needs != kNeedsSignature.end();
        // A file listed in kNeedsSignature must be refused with exit status 1 and name its
        // reserved type; any other must be accepted with status 0 and an empty signingRequiredBy.
        // Both kinds must still parse without messages, so the missing signature is the sole
        // ground for refusal.
        EXPECT_EQ(r["acceptable"], !signedOnly);
        EXPECT_EQ(raw.status, signedOnly ? 1 : 0);
        EXPECT_EQ(r["envelope"], "none");
        EXPECT_TRUE(r["parsed"].get<bool>());
        EXPECT_EQ(r["signingRequiredBy"], signedOnly ? needs->second : "");
        EXPECT_TRUE(r["messages"].empty()) << r["messages"].dump();
        EXPECT_FALSE(r["payloads"].empty());
        for (const json& p : r["payloads"]) EXPECT_NE(p["handler"], "unknown") << p.dump();
    }
    // The loop above starts from the files on disk, so a table entry whose file was renamed or
    // deleted would go unnoticed there.
    for (const auto& [file, type] : kNeedsSignature) EXPECT_TRUE(fs::exists(examplesDir() + "/" + file)) << file;
}

// Counterpart of the unsigned check: the same files, signed by the test's own CA and validated
// against it, must change from refused to accepted.
TEST(ShippedExamples, ThoseNeedingASignatureAreAcceptedOnceSignedByATrustedSigner) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    TempDir dir;
    for (const auto& [file, type] : kNeedsSignature) {
        SCOPED_TRACE(file);
        const std::vector<uint8_t> der = pki.sign(readText(examplesDir() + "/" + file));
        const std::string path = dir.path() + "/signed.der";
        // DER is binary and may hold zero bytes; building the string from iterators keeps them,
        // where a C string would stop at the first.
        writeText(path, std::string(der.begin(), der.end()));
        CtlResult raw;
        const json r = ctlJson({"validate", path, "--ca", pki.caFile()}, raw);
        ASSERT_TRUE(r.is_object()) << raw.out << raw.err;
        EXPECT_EQ(r["envelope"], "trusted");
        EXPECT_TRUE(r["acceptable"].get<bool>());
        EXPECT_EQ(raw.status, 0);
    }
}

TEST(ShippedExamples, TheSigningScriptsMakeAnEnvelopeTheDaemonTrusts) {
    TempDir dir;
    const std::string scripts = examplesDir() + "/signing";
    // The scripts run inside the temporary directory, so the files they name relatively, such as
    // profile-ca.pem and mdm.der, land there and not in the source tree. The && makes a failed cd
    // fail the assertion too.
    ASSERT_EQ(shell("cd " + dir.path() + " && sh " + scripts + "/make-profile-ca.sh >/dev/null 2>&1"), 0);
    ASSERT_EQ(shell("cd " + dir.path() + " && sh " + scripts + "/sign-profile.sh " + examplesDir() +
                    "/payloads/mdm.yml mdm.der"),
              0);
    CtlResult raw;
    const json trusted = ctlJson({"validate", dir.path() + "/mdm.der", "--ca", dir.path() + "/profile-ca.pem"}, raw);
    ASSERT_TRUE(trusted.is_object()) << raw.out << raw.err;
    EXPECT_EQ(trusted["envelope"], "trusted");
    EXPECT_TRUE(trusted["acceptable"].get<bool>());
    // The same envelope on a machine without that CA: readable, not trusted.
    const json unknown = ctlJson({"validate", dir.path() + "/mdm.der", "--ca", dir.path() + "/none.pem"}, raw);
    // An envelope that cannot be traced to a CA counts for no more than no signature: the reserved
    // type is reported just as for the bare mdm.yml.
    EXPECT_EQ(unknown["envelope"], "unverified");
    EXPECT_EQ(unknown["signingRequiredBy"], "mdm");
}

TEST(Docs, EveryCodeBlockNamingAnExampleIsThatFileByteForByte) {
    const std::vector<DocBlock> blocks = docBlocks();
    ASSERT_FALSE(blocks.empty());
    size_t named = 0;
    for (const DocBlock& b : blocks) {
        SCOPED_TRACE(b.doc + ":" + std::to_string(b.line));
        // The name is compulsory only for YAML. Blocks in other languages may go unnamed and are
        // then skipped, but if they name an example they are compared as well.
        if (b.lang == "yaml") {
            EXPECT_FALSE(b.name.empty()) << "a YAML block must name the example file it shows";
        }
        if (b.name.empty()) continue;
        ++named;
        const std::string path = sourceDir() + "/" + b.name;
        ASSERT_TRUE(fs::exists(path)) << b.name;
        // The body ends in a newline unless it is empty, so an example file without a final
        // newline would differ from its block.
        EXPECT_EQ(b.body, readText(path)) << b.name << " and the block that shows it differ";
    }
    EXPECT_GE(named, 20u);
}

TEST(Docs, ShowAnExampleOfEveryImplementedPayloadType) {
    using nimbalos::profile::PayloadHandlerRegistry;
    std::string shown;
    // The blocks are simply joined; it does not matter which document shows a type.
    for (const DocBlock& b : docBlocks())
        if (b.lang == "yaml") shown += b.body;
    for (const std::string& type : PayloadHandlerRegistry::types()) {
        // Types whose handler is a StubHandler are registered but not implemented, so the docs owe
        // no example for them.
        if (dynamic_cast<nimbalos::profile::StubHandler*>(PayloadHandlerRegistry::get(type))) continue;
        // setup-assistant is the same handler as first-boot and shares its example.
        if (type == "setup-assistant") continue;
        // The indent and the newline make this a whole-line match: a line for "mdm-extra" would
        // not count for "mdm", nor would one with a trailing comment.
        EXPECT_NE(shown.find("  - type: " + type + "\n"), std::string::npos) << type;
    }
}

namespace {

// Every string literal of the daemon's sources, escapes undone.
std::vector<std::string> sourceLiterals() {
    // A small scanner rather than a full C++ lexer. It steps over comments and character literals,
    // because a quote mark inside one would be taken for the start of a string and shift all that
    // follows.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(sourceDir() + "/src")) {
        const std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        const std::string text = readText(e.path().string());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 2, "//") == 0) {
                // Leaves i on the newline; the loop's own ++i then moves to the next line.
                i = text.find('\n', i);
                if (i == std::string::npos) break;
                continue;
            }
            if (text.compare(i, 2, "/*") == 0) {
                i = text.find("*/", i + 2);
                if (i == std::string::npos) break;
                ++i;
                continue;
            }
            if (text[i] == '\'' && i + 2 < text.size()) {  // a character literal such as '"'
                // Lands on the closing quote: two steps on for 'a', three for an escaped one such
                // as '\n'.
                i += text[i + 1] == '\\' ? 3 : 2;
                continue;
            }
            if (text[i] != '"') continue;
            std::string lit;
            // Stops on the closing quote, which the outer loop then steps past. An escaped quote
            // does not end the literal, since the code below consumes the backslash and the next
            // character together.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] != '\\' || i + 1 >= text.size()) {
                    lit += text[i];
                    continue;
                }
                const char c = text[++i];
                // The sources may write the dash as an escape while the docs hold the character
                // itself. Here i is on the 'u', and adding 4 puts it on the last digit.
                if (c == 'u' && text.compare(i + 1, 4, "2014") == 0) {
                    lit += "\u2014";
                    i += 4;
                } else {
                    lit += c == 'n' ? '\n' : c == 't' ? '\t' : c;
                }
            }
            out.push_back(lit);
        }
    }
    return out;
}

// A format string as a pattern: each conversion matches any text.
std::regex formatPattern(const std::string& format, size_t& fixedChars) {
    // For example, "[ZTE] got %d of %s" becomes "\[ZTE\] got .* of .*", with fixedChars 10 + 4 =
    // 14. The text between conversions is escaped, or the brackets would be read as a character
    // class.
    static const std::regex kSpec(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|z|j|t)?[diouxXsc])");
    static const std::regex kMeta(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    fixedChars = 0;
    size_t last = 0;
    for (std::sregex_iterator it(format.begin(), format.end(), kSpec), end; it != end; ++it) {
        const std::string fixed = format.substr(last, static_cast<size_t>(it->position()) - last);
        fixedChars += fixed.size();
        pattern += std::regex_replace(fixed, kMeta, "\\$&") + ".*";
        last = static_cast<size_t>(it->position() + it->length());
    }
    fixedChars += format.size() - last;
    pattern += std::regex_replace(format.substr(last), kMeta, "\\$&");
    return std::regex(pattern);
}

}  // namespace

TEST(Docs, EveryLogLineTheyQuoteIsOneTheDaemonWrites) {
    // Log lines start with a component in brackets or with the daemon's name.
    static const std::regex kLogLine(
        R"(^(\[(installProfileDirect|ProfileParser|ZTE|ZTE watcher|DeviceIdentity|[A-Za-z0-9]+Handler)\] |nimbalprofiled[: ]))");
    static const std::regex kCode("`([^`]+)`");
    static const std::regex kPlaceholder("<[^>]+>");
    std::vector<std::regex> formats;
    for (const std::string& lit : sourceLiterals()) {
        size_t fixed = 0;
        if (lit.find('%') == std::string::npos && lit.size() < 8) continue;
        std::regex pattern = formatPattern(lit, fixed);
        // A literal with little fixed text proves nothing: "%s: %s" would become ".*: .*" and
        // match almost any quoted line. Eight fixed characters are the minimum.
        if (fixed >= 8) formats.push_back(std::move(pattern));
    }
    size_t quoted = 0;
    for (const auto& e : fs::directory_iterator(sourceDir() + "/docs")) {
        if (e.path().extension() != ".md") continue;
        std::istringstream in(readText(e.path().string()));
        bool inBlock = false;
        for (std::string text; std::getline(in, text);) {
            if (text.rfind("```", 0) == 0) inBlock = !inBlock;
            // The second test is for the closing fence, which has just switched inBlock off but is
            // not text itself.
            if (inBlock || text.rfind("```", 0) == 0) continue;
            for (std::sregex_iterator it(text.begin(), text.end(), kCode), end; it != end; ++it) {
                const std::string line = (*it)[1];
                if (!std::regex_search(line, kLogLine)) continue;
                ++quoted;
                const std::string sample = std::regex_replace(line, kPlaceholder, "X");
                // regex_match needs the whole quoted line to fit one literal, so a shortened
                // quotation fails.
                const bool found = std::any_of(formats.begin(), formats.end(),
                                               [&](const std::regex& f) { return std::regex_match(sample, f); });
                EXPECT_TRUE(found) << e.path().filename() << ": no log line of the code reads `" << line << "`";
            }
        }
    }
    // Guards against kLogLine or the docs changing so that hardly any quotation is recognised and
    // the test passes idly.
    EXPECT_GE(quoted, 50u);
}

TEST(EnrollmentExamples, TheConfigurationNamesTheServer) {
    EXPECT_EQ(nimbalos::zte::ZTELookupClient::serverUrlFromConfig(readText(examplesDir() + "/zte/zte.conf"), "none"),
              "https://enroll.example.com");
}

// Works backwards from the example: its identity values are laid out as the system files of a fake
// machine, then collected and turned into a request that must equal the example as text, including
// key order and spacing.
TEST(EnrollmentExamples, TheRequestIsWhatTheDaemonSendsForThatMachine) {
    const std::string example = readText(examplesDir() + "/zte/lookup-request.json");
    const json id = json::parse(example)["identity"];
    // collect() takes no path, so the fake root must stay in scope until it has run.
    TempRoot root;
    const std::string dmi = root.at("/sys/class/dmi/id");
    ASSERT_EQ(shell("mkdir -p " + dmi + " " + root.at("/etc")), 0);
    // The added newline is not part of the value in the example, so the final comparison also
    // shows that it is stripped.
    writeText(dmi + "/product_uuid", id["dmiSystemUuid"].get<std::string>() + "\n");
    writeText(dmi + "/product_serial", id["dmiSystemSerial"].get<std::string>() + "\n");
    writeText(dmi + "/board_serial", id["dmiBoardSerial"].get<std::string>() + "\n");
    writeText(dmi + "/product_name", id["productName"].get<std::string>() + "\n");
    writeText(dmi + "/sys_vendor", id["manufacturer"].get<std::string>() + "\n");
    writeText(root.at("/etc/machine-id"), id["machineId"].get<std::string>() + "\n");
    const char* const kInterfaces[] = {"eth0", "wlan0"};
    // Checked before the loop indexes the list; macs[0] goes to eth0 and macs[1] to wlan0.
    ASSERT_EQ(id["macs"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string net = root.at("/sys/class/net/") + kInterfaces[i];
        ASSERT_EQ(shell("mkdir -p " + net), 0);
        writeText(net + "/type", "1\n");
        writeText(net + "/flags", "0x1003\n");
        writeText(net + "/perm_address", id["macs"][i].get<std::string>() + "\n");
    }
    nimbalos::zte::DeviceIdentity identity;
    LogCapture log;
    ASSERT_TRUE(nimbalos::zte::DeviceIdentityCollector::collect(identity)) << log.dump();
    EXPECT_EQ(nimbalos::zte::ZTELookupClient::buildLookupRequest(identity), example);
}

// The managed answer must fill the record and point to the uuid of the example profile, matched at
// the start of a line so that an indented payload uuid does not count. The other two answers must
// yield no enrollment.
TEST(EnrollmentExamples, TheAnswersMeanWhatTheGuideSays) {
    using nimbalos::zte::ZTELookupClient;
    nimbalos::zte::EnrollmentRecord record;
    LogCapture log;
    ASSERT_TRUE(ZTELookupClient::parseLookupResponse(readText(examplesDir() + "/zte/lookup-managed.json"), record));
    EXPECT_EQ(record.organizationName, "Example Ltd");
    EXPECT_EQ(record.profileUrl, "https://enroll.example.com/profiles/laptops.der");
    EXPECT_FALSE(record.allowSkip);
    EXPECT_TRUE(record.mandatory);
    // The answer names the enrollment profile that the examples hold.
    EXPECT_NE(readText(examplesDir() + "/zte/enrollment-profile.yml").find("\nuuid: " + record.profileUuid + "\n"),
              std::string::npos);
    for (const char* file : {"lookup-not-managed.json", "lookup-pending.json"}) {
        nimbalos::zte::EnrollmentRecord other;
        EXPECT_FALSE(ZTELookupClient::parseLookupResponse(readText(examplesDir() + "/zte/" + file), other)) << file;
    }
    // A false result alone could also mean that the status was not understood; the log shows that
    // both answers were recognised and that the pending one was told apart.
    EXPECT_FALSE(log.contains("unexpected lookup status")) << log.dump();
    EXPECT_TRUE(log.contains("[ZTE] device registered but enrollment profile not ready"));
}

TEST(EnrollmentExamples, TheStateFilesAreWhatTheDaemonWritesAndReads) {
    using nimbalos::zte::EnrollmentState;
    using nimbalos::zte::ZTELookupClient;
    const std::string enrolled = readText(examplesDir() + "/zte/zte_state-enrolled.json");
    const json state = json::parse(enrolled);
    EXPECT_EQ(ZTELookupClient::stateFromLine(enrolled), EnrollmentState::ENROLLED);
    // The uuid and timestamp come from the example itself, so this comparison tests the written
    // format and not the values.
    EXPECT_EQ(ZTELookupClient::stateLine(EnrollmentState::ENROLLED, state["profileUuid"], state["timestamp"]),
              enrolled);
    EXPECT_EQ(ZTELookupClient::stateFromLine(readText(examplesDir() + "/zte/zte_state-disabled.json")),
              EnrollmentState::DISABLED);
}
