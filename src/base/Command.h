#pragma once
// The system's one way to run a program: an argument vector (no shell unless
// a fixed script needs one, payload values then only as its positional
// arguments), optional standard input for secrets, both outputs captured.
// A failure is logged once and noted in the calling thread's step report;
// a success prints nothing anywhere.
#include <functional>
#include <string>
#include <vector>

namespace nimbalos {

// What a command left behind.
struct CommandResult {
    // A wait status as waitpid gives it; exit status 127 when the program
    // could not be started.
    int status = 0;
    std::string out;
    std::string err;
};

// Starts argv[0] (searched on PATH) with `input` on its standard input and
// collects both outputs until it ends; a command still running after the
// time-out is killed.
CommandResult spawnCommand(const std::vector<std::string>& argv, const std::string& input);

// Runs one command; tests and the offline preview replace the real one.
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv, const std::string& input)>;
// Replaces the runner; an empty runner restores spawnCommand.
void setCommandRunner(CommandRunner runner);

struct CommandOptions {
    // Fed to the command's standard input: the place for secrets.
    std::string input = {};
    // Shown as *** wherever the command is shown.
    std::vector<std::string> secrets = {};
    // Receives the status and both outputs.
    CommandResult* result = nullptr;
};

// Runs `argv` through the runner; true when it exits 0. Otherwise logs one
// line (the masked command, its exit status or signal, the last non-empty
// line of its error output) and notes the same text as the step's failure.
bool runCmd(const std::vector<std::string>& argv, const CommandOptions& options = {});
// For a command whose exit status answers a question: true when it exits 0,
// and nothing is logged or noted either way.
bool probeCmd(const std::vector<std::string>& argv, CommandResult* result = nullptr);

// Whether the program `name` is found on PATH, asked through the runner so
// that tests and the preview answer it too.
bool programInstalled(const std::string& name);

// One single-quoted shell word holding `value` as data.
std::string shellQuote(const std::string& value);
// The command as one shell line, each word that needs it quoted; for logs,
// previews and tests.
std::string commandLine(const std::vector<std::string>& argv);
// What a command's wait status says, e.g. "exit status 2" or "signal 9".
std::string describeStatus(int status);

}  // namespace nimbalos
