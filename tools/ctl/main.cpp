// nimbalprofilectl: the administrator's tool for nimbalprofiled. It talks to
// the daemon over the system bus, and validates or previews profiles offline.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "BusApi.h"
#include "Log.h"
#include "Offline.h"
#include "Output.h"
#include "ProfileClient.h"
#include "Redaction.h"
#include "RootPath.h"
#include "StatusLines.h"
#include "TargetOwnership.h"
#include "base/Command.h"
#include "base/Files.h"
#include "base/UniqueFd.h"
#include "zte/ZTELookupClient.h"

using nlohmann::json;
using namespace nimbalos::ctl;

namespace {

// The three exit statuses that usage() documents. A command returns one of them from its run
// function, and main passes it on unchanged.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Read straight from disk by enrollmentState, without a call to the daemon.
constexpr const char* kStateFile = "/var/lib/nimbalprofiled/zte_state.json";

// Filled by main from the whole command line before any command runs. The parser does not tie an
// option to a command, so one that a command does not use is ignored there. An empty string means
// the option was not given.
struct Options {
    bool json = false;
    bool showSecrets = false;
    std::string passwordFile;
    std::string ca;
    std::string root;
    std::vector<std::string> args;
};

// One row of kCommands. main finds it by name, checks the number of arguments against argCount and
// optionalArgs, then calls run, so a run function may index args up to argCount - 1 without a
// check of its own.
struct Command {
    const char* name;
    const char* synopsis;
    const char* help;
    size_t argCount;
    int (*run)(const Options&);
    // Last and with a default, so rows that take a fixed number of arguments can leave it out. The
    // status row sets 1, with argCount 0, and so accepts no UUID or one.
    size_t optionalArgs = 0;  // how many more it may take
};

// The daemon's error names, in words an administrator can act on.
std::string explain(const CallResult& r) {
    static const std::pair<const char*, const char*> kSentences[] = {
        {nimbalos::profile::kErrNotFound, "no installed profile has that uuid"},
        {nimbalos::profile::kErrSignature, "the profile's signature is invalid or the document was altered"},
        {nimbalos::profile::kErrParse, "the daemon refused the request as malformed"},
        {nimbalos::profile::kErrLocked, "the profile is locked against removal"},
        {nimbalos::profile::kErrWrongPassword, "the removal password is missing or wrong"},
        {nimbalos::profile::kErrSigningRequired, "the profile must be signed by a trusted signer"},
        {"org.freedesktop.DBus.Error.AccessDenied", "permission denied: this needs root"},
        {"org.freedesktop.DBus.Error.ServiceUnknown", "the nimbalprofiled daemon is not running"},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", "the nimbalprofiled daemon is not running"},
        {"org.freedesktop.DBus.Error.NoReply", "the daemon did not answer in time"},
        {"org.freedesktop.DBus.Error.FileNotFound", "the system bus is not running"},
        {"org.freedesktop.DBus.Error.LimitsExceeded", "the answer is larger than the system bus carries; ask for less"},
    };
    // Stays as it is when the error name is not in the table, so an unlisted error is still
    // reported, with the daemon's own text behind it.
    std::string sentence = "the call failed";
    for (const auto& [name, text] : kSentences)
        if (r.errorName == name) sentence = text;
    // The daemon's text follows in parentheses: kErrLocked with the text "x" reads "the profile is
    // locked against removal (x)".
    return r.errorText.empty() ? sentence : sentence + " (" + r.errorText + ")";
}

// Goes to stderr, so stdout carries only results and --json output stays parseable. It returns
// kFailed so a command can report and leave in one statement, while callers that return bool
// ignore the value.
int fail(const std::string& message) {
    std::cerr << "nimbalprofilectl: " << message << "\n";
    return kFailed;
}

// One call to the daemon; prints the error and returns false when it fails.
bool callDaemon(const char* method, const std::vector<BusArg>& args, CallResult& out) {
    // A connection for this one call, dropped on return. Code that makes several calls in a row,
    // such as allStatuses, holds its own client instead.
    ProfileClient client;
    // connect writes its own error into out and a failed call replaces out with its result, so
    // explain finds the reason in the same place for both. The || keeps a call from being made on
    // a client that did not connect.
    if (!client.connect(out) || !(out = client.call(method, args)).ok) {
        fail(explain(out));
        return false;
    }
    return true;
}

// For table output: a string appears without JSON quotes and goes through printable, anything else
// is written as JSON. So the string "never" shows as never and the number 3 as 3.
std::string shown(const json& value) {
    return value.is_string() ? printable(value.get<std::string>()) : jsonText(value);
}

// "trusted" is true for any signed profile, a signer outside the profile CA
// included; the level tells the three apart. A daemon without the level
// still tells signed from unsigned.
std::string trustShown(const json& info) {
    // The level wins when it is there as a string. Without it, "trusted": true gives "signed",
    // false gives "unsigned", and an answer with neither key gives "?", so an unknown state is not
    // shown as unsigned.
    if (info.contains("trustLevel") && info["trustLevel"].is_string())
        return printable(info["trustLevel"].get<std::string>());
    if (!info.contains("trusted")) return "?";
    return info.value("trusted", false) ? "signed" : "unsigned";
}

// False means the file could not be opened. An empty file gives true and an empty vector, which is
// left to the parser or the daemon to judge.
bool readBytes(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Serves the three commands whose call takes no arguments and returns one value. `key` is the name
// that value gets in JSON output; the plain form prints the value alone, which suits scripts.
int printSimple(const Options& o, const char* method, const char* key) {
    CallResult r;
    if (!callDaemon(method, {}, r)) return kFailed;
    // The method name decides which field of the result holds the answer: GetMdmServerUrl returns
    // text, the other two callers' methods return a flag.
    const bool isFlag = std::strcmp(method, "GetMdmServerUrl") != 0;
    if (o.json)
        std::cout << jsonText(json{{key, isFlag ? json(r.flag) : json(r.text)}}) << "\n";
    else
        std::cout << (isFlag ? (r.flag ? "yes" : "no") : printable(r.text)) << "\n";
    return kOk;
}

// Takes the uuids first, then asks for each profile's summary in a call of its own.
int cmdList(const Options& o) {
    CallResult r;
    if (!callDaemon("ListProfiles", {}, r)) return kFailed;
    json rows = json::array();
    for (const std::string& uuid : r.list) {
        CallResult info;
        // parse is told not to throw, so malformed text yields a discarded value, which is no
        // object, just like the null used for a failed call. One test on the next line covers
        // both.
        json row = callDaemon("GetProfileInfo", {uuid}, info) ? json::parse(info.text, nullptr, false) : json();
        // A profile whose summary could not be had keeps its place with the uuid alone. The table
        // then shows empty columns and "?" for it, and the count still matches the daemon's list.
        rows.push_back(row.is_object() ? row : json{{"uuid", uuid}});
    }
    if (o.json) {
        std::cout << jsonText(rows) << "\n";
        return kOk;
    }
    std::printf("%-38s %-28s %-10s %-10s %s\n", "UUID", "NAME", "REMOVAL", "TRUST", "PAYLOADS");
    for (const json& row : rows)
        std::printf("%-38s %-28s %-10s %-10s %s\n", printable(row.value("uuid", "")).c_str(),
                    printable(row.value("name", "")).c_str(), printable(row.value("removal", "")).c_str(),
                    trustShown(row).c_str(),
                    row.contains("payloadCount") ? jsonText(row["payloadCount"]).c_str() : "?");
    std::printf("%zu profile(s)\n", rows.size());
    return kOk;
}

int cmdInfo(const Options& o) {
    CallResult r;
    if (!callDaemon("GetProfileInfo", {o.args[0]}, r)) return kFailed;
    const json info = json::parse(r.text, nullptr, false);
    if (!info.is_object()) return fail("the daemon's answer is not a JSON object: " + r.text);
    if (o.json) {
        std::cout << jsonText(info) << "\n";
        return kOk;
    }
    for (const auto& [key, value] : info.items()) {
        // Both keys feed the single "trust level" line printed after the loop; shown here as well,
        // a bare "trusted: true" could be taken for more than trustShown says.
        if (key == "trusted" || key == "trustLevel") continue;
        std::printf("%14s: %s\n", printable(key).c_str(), shown(value).c_str());
    }
    std::printf("%14s: %s\n", "trust level", trustShown(info).c_str());
    return kOk;
}

// The type argument has two uses: it selects the payloads in the call and tells redactPayload
// which kind of payload it is masking.
int cmdPayloads(const Options& o) {
    CallResult r;
    if (!callDaemon("GetPayloadsOfType", {o.args[0]}, r)) return kFailed;
    json list = json::parse(r.text, nullptr, false);
    // Unread, the answer cannot be told apart from its secrets.
    if (!list.is_array())
        return fail(o.showSecrets ? "the daemon's answer is not a JSON list: " + r.text
                                  : std::string("the daemon's answer is not a JSON list"));
    // Masks the list in place before either output form is chosen, so JSON and plain text show the
    // same masked values. A new way of printing the list belongs below this step.
    if (!o.showSecrets)
        for (json& p : list) redactPayload(o.args[0], p);
    if (o.json) {
        std::cout << jsonText(list) << "\n";
        return kOk;
    }
    for (const json& p : list) {
        std::printf("payload %s (profile %s)\n", printable(p.value("payloadUuid", "")).c_str(),
                    printable(p.value("profileUuid", "")).c_str());
        // The two uuids are already in the heading line, so the loop prints the remaining fields
        // only.
        for (const auto& [key, value] : p.items())
            if (key != "payloadUuid" && key != "profileUuid")
                std::printf("  %s: %s\n", printable(key).c_str(), shown(value).c_str());
    }
    std::printf("%zu payload(s)\n", list.size());
    return kOk;
}

// These three fix the method and the JSON key for printSimple, since the command table needs
// functions that take only Options.
int cmdManaged(const Options& o) { return printSimple(o, "IsDeviceManaged", "managed"); }
int cmdSupervised(const Options& o) { return printSimple(o, "IsSupervised", "supervised"); }
int cmdMdmUrl(const Options& o) { return printSimple(o, "GetMdmServerUrl", "mdmServerUrl"); }

// The enrollment state as the daemon reads it, or why it cannot be told.
std::string enrollmentState() {
    struct stat st {};
    // stat comes first because its errno tells a file that does not exist, "unknown", from one
    // that cannot be reached, for instance for lack of permission, "not readable".
    if (::stat(kStateFile, &st) != 0) return errno == ENOENT ? "unknown" : "not readable";
    std::ifstream in(kStateFile);
    std::string line;
    if (!in || !std::getline(in, line)) return in ? "unknown" : "not readable";
    // Only the first line of the file is used, and the daemon's own parser turns it into a state,
    // so the tool and the daemon agree on its format.
    return nimbalos::zte::stateText(nimbalos::zte::ZTELookupClient::stateFromLine(line));
}

// The status answer of every installed profile, in the daemon's order; a
// profile removed meanwhile is left out. With `named`, each carries the
// profile's name for a table. False when a call failed (said on stderr).
bool allStatuses(bool named, json& out) {
    CallResult list;
    if (!callDaemon("ListProfiles", {}, list)) return false;
    // One connection serves all the calls in the loop, up to two per profile when names are
    // wanted.
    ProfileClient client;
    CallResult r;
    if (!client.connect(r)) {
        fail(explain(r));
        return false;
    }
    out = json::array();
    for (const std::string& uuid : list.list) {
        r = client.call("GetProfileStatus", {uuid});
        // The list was taken a moment ago, so a profile may be gone by now. This one error skips
        // the profile; any other ends the whole function, so a caller does not take a partial list
        // for a complete one.
        if (!r.ok && r.errorName == nimbalos::profile::kErrNotFound) continue;
        // A failed call becomes null and unreadable text a discarded value. Neither is an object,
        // so the check below catches both, and r.ok then picks the message.
        json status = r.ok ? json::parse(r.text, nullptr, false) : json();
        if (!status.is_object()) {
            fail(r.ok ? "the daemon's answer is not a JSON object: " + r.text : explain(r));
            return false;
        }
        if (named) {
            // The name is a convenience for the table: when this call fails or has no name, the
            // status is still added without one and nothing is reported.
            const CallResult info = client.call("GetProfileInfo", {uuid});
            const json summary = info.ok ? json::parse(info.text, nullptr, false) : json();
            if (summary.is_object() && summary.contains("name")) status["name"] = summary["name"];
        }
        out.push_back(status);
    }
    return true;
}

// One profile's payloads with their states, reasons and times.
int cmdProfileStatus(const Options& o) {
    CallResult r;
    if (!callDaemon("GetProfileStatus", {o.args[0]}, r)) return kFailed;
    const json status = json::parse(r.text, nullptr, false);
    if (!status.is_object()) return fail("the daemon's answer is not a JSON object: " + r.text);
    std::cout << (o.json ? jsonText(status) + "\n" : payloadStatusTable(status));
    return kOk;
}

int cmdStatus(const Options& o) {
    if (!o.args.empty()) return cmdProfileStatus(o);
    CallResult managed, supervised, url;
    json statuses;
    // Everything is fetched before anything is printed, and the chain stops at the first failure,
    // so a failed status leaves stdout empty. Names are asked for only when a table will be
    // printed, which saves one call per profile for JSON.
    if (!callDaemon("IsDeviceManaged", {}, managed) || !callDaemon("IsSupervised", {}, supervised) ||
        !callDaemon("GetMdmServerUrl", {}, url) || !allStatuses(!o.json, statuses))
        return kFailed;
    const std::string enrollment = enrollmentState();
    if (o.json) {
        std::cout << jsonText(json{{"managed", managed.flag},
                                   {"supervised", supervised.flag},
                                   {"mdmServerUrl", url.text},
                                   {"enrollment", enrollment},
                                   {"profiles", statuses}})
                  << "\n";
        return kOk;
    }
    std::printf("       managed: %s\n    supervised: %s\nMDM server URL: %s\n    enrollment: %s\n\n",
                managed.flag ? "yes" : "no", supervised.flag ? "yes" : "no",
                url.text.empty() ? "(none)" : printable(url.text).c_str(), printable(enrollment).c_str());
    std::cout << profileStatusTable(statuses);
    return kOk;
}

// Exit status 0 only when nothing is left failed or drifted, whether this
// pass found it or an earlier apply did.
int cmdVerify(const Options& o) {
    CallResult r;
    if (!callDaemon("VerifyProfiles", {}, r)) return kFailed;
    json answer = json::parse(r.text, nullptr, false);
    if (!answer.is_object()) return fail("the daemon's answer is not a JSON object: " + r.text);
    json statuses;
    // Must come after VerifyProfiles: that call corrects what drifted, and the statuses read now
    // show what remained failed afterwards.
    if (!allStatuses(false, statuses)) return kFailed;
    // Added before the report and before verifyClean, which both read it. A payload that failed in
    // an earlier apply and did not drift now appears only here, and still makes the exit status 1.
    answer["failing"] = failingPayloads(statuses);
    std::cout << (o.json ? jsonText(answer) + "\n" : verifyReport(answer, statuses));
    return verifyClean(answer) ? kOk : kFailed;
}

// Prints the service's signals until SIGINT or SIGTERM, which arrive through
// a descriptor, so the wait needs no timer.
int cmdMonitor(const Options& o) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked, they are queued for the descriptor even where a shell started
    // the tool in the background with SIGINT ignored.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    // The mask must be in place before this point and stay: a signal that is not blocked would
    // take its default action and end the process instead of becoming readable here. The owner
    // closes the descriptor on every return.
    const nimbalos::UniqueFd stopFd(::signalfd(-1, &stops, SFD_CLOEXEC));
    if (stopFd.get() < 0) return fail(std::string("cannot wait for signals: ") + std::strerror(errno));
    ProfileClient client;
    CallResult r;
    if (!client.connect(r) || !client.subscribe(r)) return fail(explain(r));
    std::fprintf(stderr, "nimbalprofilectl: watching the daemon's signals; Ctrl-C ends\n");
    for (;;) {
        std::vector<BusSignal> signals;
        // Runs before the first poll, so messages the client already took in while connecting or
        // subscribing are printed at once rather than waiting for the next traffic on the socket.
        const bool connected = client.receive(signals);
        // Printed before the connection is checked, so signals that came in with the disconnect
        // are not lost. The time shown is when the tool handles the signal, not when it was sent.
        for (const BusSignal& signal : signals)
            std::fputs(signalLine(signal, std::time(nullptr), o.json).c_str(), stdout);
        // Output to a pipe or file is held in a buffer until it fills, so without the flush a
        // reader could wait long for a line that has already arrived.
        std::fflush(stdout);
        if (!connected) return fail("the system bus went away");
        // Built anew in each round with revents at 0. When poll fails with EINTR the array keeps
        // those zeros, so the stop test below is false and the loop just goes round again.
        pollfd fds[] = {{client.fd(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
        // A stop request is a normal end, hence status 0. Readable bus data needs no test here,
        // because the next round calls receive anyway.
        if (fds[1].revents & POLLIN) return kOk;
    }
}

// Read from the daemon's record (root only): per setting, the payload in
// effect and those waiting for it, oldest first.
int cmdTargets(const Options& o) {
    using nimbalos::profile::TargetOwnership;
    const std::string path = nimbalos::profile::kTargetsFile;
    std::string text;
    if (!nimbalos::readFile(path, text)) return fail("cannot read " + path + ": " + std::strerror(errno));
    TargetOwnership::Targets targets;
    // A record that does not parse ends the command instead of giving an empty list, which would
    // look as if no payload wrote any setting.
    if (!TargetOwnership::parseRecord(text, targets)) return fail(path + " is damaged");
    json rows = json::array();
    for (const auto& [target, wanted] : targets) {
        json payloads = json::array();
        for (size_t i = 0; i < wanted.claims.size(); ++i) {
            const TargetOwnership::Claim& c = wanted.claims[i];
            // owner is an index into claims, so the position decides. With three claims and owner
            // 2, the first two print as "waiting" and the third as "in effect".
            payloads.push_back({{"profileUuid", c.profile},
                                {"type", c.type},
                                {"payloadUuid", c.payload},
                                {"inEffect", i == wanted.owner}});
        }
        rows.push_back({{"target", target}, {"payloads", payloads}});
    }
    if (o.json) {
        std::cout << jsonText(rows) << "\n";
        return kOk;
    }
    for (const json& row : rows) {
        std::printf("%s\n", printable(row["target"].get<std::string>()).c_str());
        for (const json& p : row["payloads"])
            std::printf("  %-10s profile %s (%s %s)\n", p["inEffect"].get<bool>() ? "in effect" : "waiting",
                        printable(p["profileUuid"].get<std::string>()).c_str(),
                        printable(p["type"].get<std::string>()).c_str(),
                        printable(p["payloadUuid"].get<std::string>()).c_str());
    }
    std::printf("%zu setting(s)\n", rows.size());
    return kOk;
}

// Sends the file's bytes rather than its path, so the daemon does not need access to the
// administrator's file. Plain YAML and signed profiles take the same way; telling them apart is
// left to the receiver.
int cmdInstall(const Options& o) {
    std::vector<uint8_t> doc;
    if (!readBytes(o.args[0], doc)) return fail("cannot read " + o.args[0]);
    CallResult r;
    if (!callDaemon("InstallProfile", {doc}, r)) return kFailed;
    if (o.json)
        std::cout << jsonText(json{{"uuid", r.text}}) << "\n";
    else
        std::cout << printable(r.text) << "\n";
    return kOk;
}

// The terminal settings a signal during the password prompt puts back, so
// Ctrl-C there does not leave the administrator's terminal without echo.
int gPromptFd = -1;
// Global because a signal handler gets nothing but the signal number. The constructor of
// QuietTerminal fills both, and the handler and the destructor read them, so only one
// QuietTerminal may live at a time: a second would save the silent settings as the original ones.
termios gPromptSaved{};
// The mOld array in QuietTerminal takes its size from this list and keeps the old action of each
// signal at the same index.
const int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs as a signal handler, so it may use async-signal-safe calls only, which these three are. Do
// not add printing or anything that allocates.
void restoreTerminalAndDie(int sig) {
    tcsetattr(gPromptFd, TCSAFLUSH, &gPromptSaved);
    // The signal is blocked while its handler runs, so the raise stays pending and takes effect on
    // return, now with the default action. The process then dies from that signal, and a parent
    // shell sees a real interrupt rather than an ordinary exit.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Turns echo off on `fd` while it lives.
class QuietTerminal {
public:
    // Saves the settings as part of the test. When `fd` is not a terminal the object stays
    // inactive, and the destructor then has nothing to put back.
    explicit QuietTerminal(int fd) : mActive(tcgetattr(fd, &gPromptSaved) == 0) {
        if (!mActive) return;
        // Set before the handlers are installed, so a signal that arrives right afterwards already
        // finds a valid descriptor and saved settings.
        gPromptFd = fd;
        struct sigaction sa {};
        sa.sa_handler = restoreTerminalAndDie;
        for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &sa, &mOld[i]);
        termios quiet = gPromptSaved;
        // Clears echo alone. Line editing is left as it was, so in the usual mode backspace works
        // and the reader gets the line once Enter is pressed.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Done after the handlers are in place, so there is no moment when echo is off and a
        // signal would leave it off. TCSAFLUSH also drops input typed before the prompt.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    ~QuietTerminal() {
        if (!mActive) return;
        // The terminal comes back before the old handlers do. In the other order, a signal in
        // between could end the process with echo still off.
        tcsetattr(gPromptFd, TCSAFLUSH, &gPromptSaved);
        for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &mOld[i], nullptr);
    }
    // A copy would restore the terminal and the signal handlers a second time.
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    bool mActive;
    struct sigaction mOld[std::size(kPromptSignals)]{};
};

// Reads a line from the terminal with echo off.
bool askPassword(std::string& out) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    std::string line;
    {
        // The inner block ends this object's life before the descriptor is closed, because its
        // destructor still needs the descriptor to turn echo on again.
        QuietTerminal quiet(fd);
        const char prompt[] = "Removal password: ";
        (void)!::write(fd, prompt, sizeof prompt - 1);
        // Reads one byte at a time up to the newline, which is not kept. End of input or a read
        // error also ends the line, with whatever was read so far.
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    }
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    out = line;
    return true;
}

int cmdRemove(const Options& o) {
    // Starts as the uuid alone; a password, when there is one, becomes the second argument.
    std::vector<BusArg> args{o.args[0]};
    std::string password;
    if (!o.passwordFile.empty()) {
        std::ifstream in(o.passwordFile);
        if (!in) return fail("cannot read " + o.passwordFile);
        // Takes the first line without its newline, so a file written by an ordinary editor works.
        // Later lines are ignored, and spaces or a carriage return at the end count as part of the
        // password.
        std::getline(in, password);
        args.emplace_back(password);
    }
    CallResult r;
    ProfileClient client;
    if (!client.connect(r)) return fail(explain(r));
    r = client.call("RemoveProfile", args);
    // A protected profile asks for its password only when the daemon wants one.
    if (!r.ok && r.errorName == nimbalos::profile::kErrWrongPassword && o.passwordFile.empty() &&
        askPassword(password)) {
        // Reached only without a password file, so args holds just the uuid and becomes uuid and
        // password. There is one retry: a wrong answer at the prompt is reported below like any
        // other error, and a script using a file is never held up by a prompt.
        args.emplace_back(password);
        r = client.call("RemoveProfile", args);
    }
    if (!r.ok) return fail(explain(r));
    if (o.json)
        std::cout << jsonText(json{{"removed", o.args[0]}}) << "\n";
    else
        std::cout << "removed " << o.args[0] << "\n";
    return kOk;
}

// Shared by validate and preview. An unreadable file yields an empty report, so callers must test
// `readable` before they look at the result.
ValidationReport validateFile(const Options& o, bool& readable) {
    std::vector<uint8_t> doc;
    readable = readBytes(o.args[0], doc);
    return readable ? validateDocument(doc, o.ca) : ValidationReport{};
}

// The same facts as printReport in JSON form. An empty signingRequiredBy means that no payload
// type is missing a required signature.
json reportJson(const ValidationReport& r) {
    json payloads = json::array();
    for (const auto& p : r.payloads)
        payloads.push_back({{"type", p.type}, {"uuid", p.uuid}, {"name", p.name}, {"handler", p.handler}});
    return {{"acceptable", r.acceptable()},
            {"envelope", r.envelope},
            {"parsed", r.parsed},
            {"id", r.profile.id},
            {"uuid", r.profile.uuid},
            {"removal", r.profile.lifecycle.removal},
            {"signingRequiredBy", r.typeNeedingSignature},
            {"messages", r.messages},
            {"payloads", payloads}};
}

void printReport(const ValidationReport& r) {
    static const std::pair<const char*, const char*> kEnvelope[] = {
        {"none", "none (plain YAML, unsigned)"},
        {"trusted", "signed, signer trusted"},
        {"unverified", "signed, signer NOT trusted (content extracted)"},
        {"invalid", "INVALID: the profile would be refused"},
    };
    for (const auto& [k, text] : kEnvelope)
        if (r.envelope == k) std::printf("envelope:     %s\n", text);
    // An invalid envelope leaves no document to describe, so these lines are skipped and the
    // verdict follows. For the other envelopes the profile's fields are shown only once the parser
    // accepted them.
    if (r.envelope != "invalid") {
        std::printf("document:     %s\n", r.parsed ? "valid" : "REFUSED by the parser");
        if (r.parsed) {
            std::printf("profile:      %s (%s), removal %s\n", r.profile.id.c_str(), r.profile.uuid.c_str(),
                        r.profile.lifecycle.removal.c_str());
            // The joined sentence is a temporary string; its c_str() stays valid because the
            // temporary lives until the whole printf call has ended. Moving the pointer into a
            // variable first would leave it dangling.
            std::printf("signing rule: %s\n", r.typeNeedingSignature.empty()
                                                  ? "met"
                                                  : ("NOT met: payload type '" + r.typeNeedingSignature +
                                                     "' requires a profile signed by a trusted signer")
                                                        .c_str());
        }
    }
    for (const auto& p : r.payloads)
        std::printf("  %-18s %-38s %s\n", p.type.c_str(), p.uuid.c_str(),
                    p.handler == "implemented"   ? "applied by its handler"
                    : p.handler == "logged-only" ? "accepted, only logged"
                                                 : "UNKNOWN type: skipped with a log line");
    for (const auto& m : r.messages) std::printf("log: %s\n", m.c_str());
    std::printf("verdict:      %s\n",
                r.acceptable() ? "the daemon would install this profile" : "the daemon would refuse this profile");
}

int cmdValidate(const Options& o) {
    bool readable = false;
    const ValidationReport r = validateFile(o, readable);
    if (!readable) return fail("cannot read " + o.args[0]);
    if (o.json)
        std::cout << jsonText(reportJson(r)) << "\n";
    else
        printReport(r);
    return r.acceptable() ? kOk : kFailed;
}

// The live root would turn a preview into a real install.
bool isLiveRoot(const std::string& dir) {
    std::error_code ec;
    // Compares the actual folders, not their names, so "//", "/." or a symbolic link to / are
    // recognised too. For a folder that does not exist yet the call sets ec and returns false, so
    // a new folder is accepted as a root.
    return std::filesystem::equivalent(dir, "/", ec);
}

int cmdPreview(const Options& o) {
    // Returning kUsage makes main print the command's synopsis. The root is an option, so main's
    // count of arguments cannot catch that it is missing.
    if (o.root.empty()) return kUsage;
    if (isLiveRoot(o.root)) {
        std::fprintf(stderr, "nimbalprofilectl: --root must name a folder other than /\n");
        return kUsage;
    }
    bool readable = false;
    const ValidationReport r = validateFile(o, readable);
    if (!readable) return fail("cannot read " + o.args[0]);
    // A profile the daemon would refuse is not rendered: its report is printed instead and nothing
    // is written under the root.
    if (!r.acceptable()) {
        if (o.json)
            std::cout << jsonText(reportJson(r)) << "\n";
        else
            printReport(r);
        return kFailed;
    }
    PreviewResult p = previewProfile(r.profile, o.root);
    // The files under the root are the real render; only what is shown is masked.
    const SecretMask mask = o.showSecrets ? SecretMask() : SecretMask(r.profile);
    // Changes the strings in place, which covers the JSON form and the closing "would run" and
    // "log" lines alike.
    for (auto* lines : {&p.commands, &p.messages})
        for (std::string& line : *lines) line = mask.apply(line);
    if (o.json) {
        std::cout
            << jsonText(json{{"root", o.root}, {"files", p.files}, {"commands", p.commands}, {"messages", p.messages}})
            << "\n";
        return kOk;
    }
    for (const std::string& f : p.files) {
        std::printf("=== %s\n", f.c_str());
        std::fflush(stdout);
        // `f` is the path on the live system, and the same path under the root holds the new
        // version: with root /tmp/p, the file /etc/a.conf is rendered as /tmp/p/etc/a.conf.
        const std::string rendered = o.root + f;
        nimbalos::CommandResult shown;
        if (::access(f.c_str(), R_OK) == 0)
            nimbalos::probeCmd({"diff", "-u", "--label", "live:" + f, "--label", "new", f, rendered}, &shown);
        else
            nimbalos::readFile(rendered, shown.out);
        // The mask is applied to the finished text, so it covers both sides of a diff as well as a
        // new file shown whole. diff exits with 1 when files differ, which is why its result is
        // not treated as an error; equal files leave just the heading.
        std::fputs(mask.apply(shown.out).c_str(), stdout);
    }
    for (const std::string& c : p.commands) std::printf("would run: %s\n", c.c_str());
    for (const std::string& m : p.messages) std::printf("log: %s\n", m.c_str());
    std::printf("%zu file(s) written under %s, %zu command(s) recorded\n", p.files.size(), o.root.c_str(),
                p.commands.size());
    return kOk;
}

// Drives both the lookup in main and the help text, so a new command needs a row here and a run
// function. Fields are filled by position: name, synopsis, help, required arguments, function, and
// optional arguments where there are some.
const Command kCommands[] = {
    {"list", "list", "List the installed profiles.", 0, cmdList},
    {"info", "info UUID", "Show one installed profile's summary.", 1, cmdInfo},
    {"payloads", "payloads TYPE [--show-secrets]",
     "Show the installed payloads of one type (root only), their secret fields as ******** unless --show-secrets.", 1,
     cmdPayloads},
    {"managed", "managed", "Tell whether an MDM payload manages this device.", 0, cmdManaged},
    {"supervised", "supervised", "Tell whether this device is supervised (kiosk or asam payload).", 0, cmdSupervised},
    {"mdm-url", "mdm-url", "Print the MDM server URL of the installed MDM payload.", 0, cmdMdmUrl},
    {"status", "status [UUID]",
     "Managed, supervised, MDM server URL, enrollment state, and each profile's state and expiry; with UUID, each "
     "payload's state, reason and times.",
     0, cmdStatus, 1},
    {"verify", "verify",
     "Check every payload in effect now and correct what drifted (root only); exit status 1 when any payload failed "
     "or stayed drifted.",
     0, cmdVerify},
    {"monitor", "monitor", "Print the daemon's signals as they arrive, one line each, until interrupted.", 0,
     cmdMonitor},
    {"targets", "targets", "Show, per setting the payloads write, the payload in effect and those waiting (root only).",
     0, cmdTargets},
    {"install", "install FILE", "Install a profile (plain YAML or CMS-signed); prints its uuid.", 1, cmdInstall},
    {"remove", "remove UUID [--password-file FILE]",
     "Remove a profile. A password-protected profile's password is read from FILE or asked on the terminal.", 1,
     cmdRemove},
    {"validate", "validate FILE [--ca PEM]",
     "Check a profile offline: envelope, schema, signing rule and what each payload would do.", 1, cmdValidate},
    {"preview", "preview FILE --root DIR [--ca PEM] [--show-secrets]",
     "Apply a profile into DIR instead of /, record its commands, and show each file against the live one; secret "
     "values are shown as ******** unless --show-secrets.",
     1, cmdPreview},
};

void usage(std::FILE* to) {
    std::fprintf(to, "usage: nimbalprofilectl [--json] COMMAND [ARGS]\n\ncommands:\n");
    // A synopsis too long for its column puts its help on the next line.
    for (const Command& c : kCommands) {
        // Two spaces, 36 columns and one more space make 39, the width used to indent the help on
        // a line of its own. The synopsis of remove has 34 characters and stays on one line; that
        // of preview has 51 and is split.
        if (std::strlen(c.synopsis) > 36)
            std::fprintf(to, "  %s\n%39s%s\n", c.synopsis, "", c.help);
        else
            std::fprintf(to, "  %-36s %s\n", c.synopsis, c.help);
    }
    std::fprintf(to, "\nExit status: 0 success, 1 refused or failed, 2 bad usage.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first because the tool shares code with the daemon that logs; its messages should not
    // land in the system log when a profile is only checked or previewed.
    nimbalos::setSyslogEnabled(false);
    Options o;
    const Command* cmd = nullptr;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // see it again. Whatever follows is taken, even if it begins with "--"; false means
        // nothing was left.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        // Options may stand before or after the command. For those with a value, the long
        // condition is true only when the value is missing; when it was stored, the next branch
        // matches the same name and merely continues, so it does not fall through to "unknown
        // option".
        if (a == "--json")
            o.json = true;
        else if (a == "--show-secrets")
            o.showSecrets = true;
        else if (a == "--help" || a == "-h")
            help = true;
        else if (a == "--password-file" ? !value(o.passwordFile)
                 : a == "--ca"          ? !value(o.ca)
                 : a == "--root"        ? !value(o.root)
                                        : false) {
            std::fprintf(stderr, "nimbalprofilectl: %s needs a value\n", a.c_str());
            return kUsage;
        } else if (a == "--password-file" || a == "--ca" || a == "--root")
            continue;
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "nimbalprofilectl: unknown option %s\n", a.c_str());
            return kUsage;
        } else if (!cmd) {
            for (const Command& c : kCommands)
                if (a == c.name) cmd = &c;
            if (!cmd) {
                std::fprintf(stderr, "nimbalprofilectl: unknown command %s\n", a.c_str());
                usage(stderr);
                return kUsage;
            }
        } else
            o.args.push_back(a);
    }
    // Help that was asked for goes to stdout with status 0; a missing command prints the same text
    // to stderr with status 2.
    if (!cmd) {
        usage(help ? stdout : stderr);
        return help ? kOk : kUsage;
    }
    // Checked before the arguments are counted, so "install --help" works without a FILE.
    if (help) {
        std::printf("usage: nimbalprofilectl [--json] %s\n\n%s\n", cmd->synopsis, cmd->help);
        return kOk;
    }
    // Extra arguments are refused as well as missing ones. For status the range is 0 to 1, for
    // info exactly 1.
    if (o.args.size() < cmd->argCount || o.args.size() > cmd->argCount + cmd->optionalArgs) {
        std::fprintf(stderr, "usage: nimbalprofilectl [--json] %s\n", cmd->synopsis);
        return kUsage;
    }
    const int status = cmd->run(o);
    // Covers what a command finds out by itself, such as preview without --root; the count above
    // has already passed by then.
    if (status == kUsage) std::fprintf(stderr, "usage: nimbalprofilectl [--json] %s\n", cmd->synopsis);
    return status;
}
