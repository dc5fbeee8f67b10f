#pragma once
// Runs the built nimbalprofilectl as an administrator would: its own process,
// its output and exit status collected, optionally under another user or on
// a pseudo-terminal.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nimbalos::test {

struct CtlResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
    bool terminalEchoes = false;  // runCtlOnTerminal: echo on when the tool ended
};

// `prefix` runs in front of the tool (for example setpriv and its options).
CtlResult runCtl(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});

// Runs with --json and parses the output; a discarded value when it is no JSON.
nlohmann::json ctlJson(const std::vector<std::string>& args, CtlResult& raw);

// Runs the tool on a pseudo-terminal as its controlling terminal; when the
// terminal shows `prompt`, types `answer` and a line feed. `sawPrompt` tells
// whether the prompt came; `out` is everything the terminal showed.
CtlResult runCtlOnTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& answer,
                           bool& sawPrompt);

}  // namespace nimbalos::test
