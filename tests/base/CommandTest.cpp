// The command runner against real programs: argument vectors as data, both
// outputs captured without deadlock, one failure line with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "base/Command.h"
#include "base/StepReport.h"

using namespace nimbalos;
using nimbalos::test::LogCapture;
using nimbalos::test::TempDir;

namespace {

// The second "sh" becomes $0 of the script, so the first entry of args is $1. With args {"v"} the
// vector is sh, -c, body, sh, v. Arguments are never spliced into the body, so the shell does not
// parse them as code.
std::vector<std::string> script(const std::string& body, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"sh", "-c", body, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

struct FailureCase {
    const char* name;
    std::vector<std::string> argv;
    const char* reason;  // the whole step reason; the log line carries it too
};

// Each reason is the quoted command line, a colon and the way the command ended. In the first case
// stderr holds "first", "the real cause" and an empty line, and the expected text is "the real
// cause", so trailing empty lines must be skipped. A command with no error output ends at its
// status.
const FailureCase kFailures[] = {
    {"exit status and last error line", script("echo first >&2; echo 'the real cause' >&2; echo >&2; exit 2"),
     "sh -c 'echo first >&2; echo '\\''the real cause'\\'' >&2; echo >&2; exit 2' sh: exit status 2: the real cause"},
    {"silent failure", {"false"}, "false: exit status 1"},
    {"killed by a signal", script("kill -9 $$"), "sh -c 'kill -9 $$' sh: signal 9"},
    {"program not installed",
     {"nimbal-no-such-program", "x"},
     "nimbal-no-such-program x: exit status 127: cannot run nimbal-no-such-program: No such file or directory"},
};

class CommandFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CommandFailure, IsLoggedOnceAndNotedWithStatusAndLastErrorLine) {
    LogCapture log;
    StepReport report;
    {
        // runCmd is not handed the report, so the recording must be alive during the call. The
        // report is read after the block has closed it.
        StepRecording recording(report);
        EXPECT_FALSE(runCmd(GetParam().argv));
    }
    EXPECT_EQ(report.reason, GetParam().reason);
    int warnings = 0;
    // The comparison adds 0 or 1 for each line, so a failure logged twice shows up as 2.
    for (const auto& [priority, line] : log.lines()) warnings += priority == LOG_WARNING;
    EXPECT_EQ(warnings, 1) << log.dump();
    EXPECT_TRUE(log.contains(std::string("nimbalprofiled: command failed: ") + GetParam().reason, LOG_WARNING))
        << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, CommandFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

TEST(CommandOutput, BigOutputsOnBothStreamsAndBigInputDoNotDeadlock) {
    // Three MiB of input and two outputs of about 2 MB are far more than a pipe holds. A runner
    // that drained one output to its end before touching the other would hang, because the shell
    // blocks on the full pipe nobody reads.
    const std::string input(3 << 20, 'i');
    CommandResult result;
    // Reads all of its input, then fills both pipes many times over.
    EXPECT_TRUE(runCmd(script("wc -c >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
                              "head -c 2000000 /dev/zero | tr '\\0' e >&2; echo 'last words' >&2"),
                       {.input = input, .result = &result}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(1 << 20, 'o'));  // the start is what is kept
    // Stdout keeps its first 1048576 bytes, but stderr must keep its end, where the cause of a
    // failure stands. "last words" and its newline are 11 bytes; with a shorter text the
    // subtraction below would wrap around and substr would throw.
    ASSERT_GE(result.err.size(), 11u);
    EXPECT_EQ(result.err.substr(result.err.size() - 11), "last words\n");
}

TEST(CommandOutput, InputReachesStandardInputAndTheCommandMayStopReadingEarly) {
    CommandResult result;
    EXPECT_TRUE(runCmd({"cat"}, {.input = "secret\nline", .result = &result}));
    EXPECT_EQ(result.out, "secret\nline");
    // The reader goes away after one line; the rest must not kill the caller.
    EXPECT_TRUE(runCmd({"head", "-n", "1"}, {.input = std::string(1 << 20, '\n'), .result = &result}));
    // The result still held the output of cat, so this also requires runCmd to replace the old
    // text instead of appending to it.
    EXPECT_EQ(result.out, "\n");
}

TEST(CommandOutput, ASuccessfulCommandPrintsNothingAnywhere) {
    LogCapture log;
    StepReport report;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        StepRecording recording(report);
        EXPECT_TRUE(runCmd(script("for n in 1 2 3; do echo \"line$n\"; echo \"warn$n\" >&2; done")));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(report.reason, "");
    // The logged command line contains the literal text line$n, not line2. Finding line2 would
    // therefore mean that the command's output had reached the log.
    EXPECT_FALSE(log.contains("line2")) << log.dump();
    EXPECT_FALSE(log.contains("warn2")) << log.dump();
    EXPECT_FALSE(log.contains("command failed")) << log.dump();
}

TEST(CommandOutput, AProbeAnswersWithoutLoggingOrNoting) {
    LogCapture log;
    StepReport report;
    {
        StepRecording recording(report);
        // A nonzero exit is a plain "no" for a probe, so it must leave neither a warning nor a
        // reason, unlike the same command under runCmd.
        EXPECT_FALSE(probeCmd({"false"}));
        EXPECT_TRUE(probeCmd({"true"}));
    }
    EXPECT_EQ(report.reason, "");
    // Only the debug line that every command run gets.
    EXPECT_EQ(log.lines(), (std::vector<std::pair<int, std::string>>{{LOG_DEBUG, "nimbalprofiled: exec: false"},
                                                                     {LOG_DEBUG, "nimbalprofiled: exec: true"}}));
}

// Values that a shell would split, expand or execute if it parsed them. The PWNED entries leave a
// file behind when executed, "-n" looks like an option, and the empty string would vanish as a
// word if left unquoted.
const char* const kHostile[] = {
    "it's",
    "'",
    "''",
    "a;b",
    "; touch PWNED",
    "$(touch PWNED)",
    "`touch PWNED`",
    "a\nb",
    "\n touch PWNED",
    "'; touch PWNED; '",
    "\\'",
    "$HOME ${IFS} *",
    "-n",
    "",
    "\"dq\" \\",
    "a|b&c>d<e",
    "\t\r",
    "'\"'\"'",
};

class HostileArgument : public ::testing::TestWithParam<const char*> {};

TEST_P(HostileArgument, IsPassedAsDataToTheProgramAndToAFixedScript) {
    TempDir dir;
    const std::string value = GetParam();
    CommandResult result;
    // No shell is involved here: the value has to arrive as exactly one argument, including when
    // it is empty.
    EXPECT_TRUE(runCmd({"printf", "%s", value}, {.result = &result}));
    EXPECT_EQ(result.out, value);
    // A fixed script with the value as a positional argument, run inside the
    // folder, so that any injected touch would leave PWNED there.
    EXPECT_TRUE(runCmd(script("cd \"$1\" && printf %s \"$2\" > out", {dir.path(), value})));
    EXPECT_EQ(nimbalos::test::readText(dir.path() + "/out"), value);
    // An exact listing catches a PWNED file as well as any other stray file, even if the value
    // itself was written correctly.
    EXPECT_EQ(nimbalos::test::listDir(dir.path()), std::vector<std::string>{"out"});
}

TEST_P(HostileArgument, SurvivesShellQuotingAsOneWord) {
    TempDir dir;
    const std::string value = GetParam();
    const std::string out = dir.path() + "/out";
    // Here the value does become part of the script text, so shellQuote alone keeps it a single
    // word. The cd comes first so that an injected touch would land in the folder listed below.
    EXPECT_TRUE(runCmd(script("cd " + shellQuote(dir.path()) + " && printf %s " + shellQuote(value) + " > " +
                              shellQuote(out))));
    EXPECT_EQ(nimbalos::test::readText(out), value);
    EXPECT_EQ(nimbalos::test::listDir(dir.path()), std::vector<std::string>{"out"});
}

// Without a name generator the cases are numbered, which suits values that could not serve as test
// names.
INSTANTIATE_TEST_SUITE_P(, HostileArgument, ::testing::ValuesIn(kHostile));

TEST(CommandMasking, SecretsAreMaskedInEveryLineButReachTheCommandUnchanged) {
    LogCapture log;
    StepReport report;
    CommandResult result;
    {
        StepRecording recording(report);
        // The apostrophe matters: quoting turns the secret into 'hunter2'\''s', where a search for
        // the raw text finds nothing, so masking has to cope with that form. The empty secret must
        // be ignored, since it would match at every position.
        EXPECT_FALSE(runCmd(script("printf %s \"$1\"; echo \"no: $1\" >&2; exit 3", {"hunter2's"}),
                            {.secrets = {"hunter2's", ""}, .result = &result}));
    }
    EXPECT_EQ(result.out, "hunter2's");
    EXPECT_EQ(report.reason, "sh -c 'printf %s \"$1\"; echo \"no: $1\" >&2; exit 3' sh '***': exit status 3: no: ***");
    EXPECT_TRUE(log.contains("nimbalprofiled: exec: sh -c", LOG_DEBUG)) << log.dump();
    // Looks for the part before the apostrophe, so a secret broken up by quoting is noticed too.
    EXPECT_FALSE(log.contains("hunter2")) << log.dump();
}

TEST(CommandLine, QuotesOnlyTheWordsThatNeedIt) {
    EXPECT_EQ(commandLine({"systemctl", "restart", "systemd-timesyncd"}), "systemctl restart systemd-timesyncd");
    EXPECT_EQ(commandLine({"nft", "-f", "/etc/nftables.d/nimbalos.nft"}), "nft -f /etc/nftables.d/nimbalos.nft");
    // An empty argument is shown as '' because it would otherwise disappear from the line.
    EXPECT_EQ(commandLine({"certutil", "-n", "it's mine", ""}), "certutil -n 'it'\\''s mine' ''");
    EXPECT_EQ(commandLine({"systemctl", "kill", "user@*.service"}), "systemctl kill 'user@*.service'");
}

// Nothing can be escaped inside single quotes, so the quote is closed, \' supplies the apostrophe
// and a new quote opens: 'it', \', 's'.
TEST(ShellQuote, ClosesEscapesAndReopensEmbeddedQuotes) {
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(shellQuote(""), "''");
}

}  // namespace
