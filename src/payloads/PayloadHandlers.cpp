/*
 * Gives handlers a way to take over system files and hand them back, to turn profile text into
 * bytes, lists and numbers, and to report a failed step. keepOriginal has to run before a
 * handler's first write to a path; restoreOriginal uses up the record it left, so a later takeover
 * records the file afresh. The text helpers screen or escape values before they are put into
 * configuration files.
 */
#include "payloads/PayloadHandlers.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "RootPath.h"
#include "base/Command.h"
#include "base/Files.h"
#include "base/StepReport.h"

namespace nimbalos::profile {

const std::string kNMConnDir = "/etc/NetworkManager/system-connections";

namespace {

// What keepOriginal sets aside lives in the daemon's state directory, one
// file per system path.
const char kOriginalsDir[] = "/var/lib/nimbalprofiled/originals";
// Marks "no file stood there"; escaped names never hold "%a", since '%'
// itself is written "%25".
const char kAbsentSuffix[] = "%absent";

// Flattens a path into one file name: "/etc/nslcd.conf" becomes "%2Fetc%2Fnslcd.conf". Escaping
// '%' as well keeps two different paths from sharing a record.
std::string originalRecord(const std::string& path) {
    std::string name;
    for (char c : path) {
        if (c == '/')
            name += "%2F";
        else if (c == '%')
            name += "%25";
        else
            name += c;
    }
    return std::string(kOriginalsDir) + "/" + name;
}

// The characters EVP_DecodeBlock drops from the end of its input.
bool b64TrailingJunk(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-'; }

}  // namespace

bool keepOriginal(const std::string& path) {
    const std::string record = originalRecord(path);
    // Once either record exists, the file at `path` may be the daemon's own, and saving it again
    // would lose the original.
    if (fileExists(record) || fileExists(record + kAbsentSuffix)) return true;
    if (!makeDirs(kOriginalsDir, 0700)) return false;
    struct stat st {};
    // Only ENOENT counts as absence. Recording any other stat error that way would make
    // restoreOriginal delete a file that does exist.
    if (::stat(rooted(path).c_str(), &st) != 0) return errno == ENOENT && writeFile(record + kAbsentSuffix, "", 0600);
    std::string content;
    // The record carries the owner too: a file such as nslcd.conf is read
    // through its group.
    return readFile(path, content) && writeFile(record, content, st.st_mode & 07777) &&
           ::chown(rooted(record).c_str(), st.st_uid, st.st_gid) == 0;
}

bool restoreOriginal(const std::string& path) {
    const std::string record = originalRecord(path);
    // The marker goes only after the file is gone, so a failed removal can be tried again.
    if (fileExists(record + kAbsentSuffix)) return removeFile(path) && removeFile(record + kAbsentSuffix);
    struct stat st {};
    std::string content;
    if (::stat(rooted(record).c_str(), &st) != 0 || !readFile(record, content)) return true;
    // The record is dropped last: if the write or the chown fails, it is still there for another
    // attempt.
    return writeFile(path, content, st.st_mode & 07777) && ::chown(rooted(path).c_str(), st.st_uid, st.st_gid) == 0 &&
           removeFile(record);
}

std::vector<uint8_t> b64decode(const std::string& text) {
    std::string in = text;
    if (in.size() > 1 && in.front() == '"') in = in.substr(1, in.size() - 2);
    // Decoding yields three bytes for every four characters, so a buffer of the input's size is
    // large enough.
    std::vector<uint8_t> out(in.size() + 1, 0);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // Malformed input gives the same empty result as empty input.
    if (n < 0) return {};
    // Padding is counted on what EVP_DecodeBlock keeps of the input, so that
    // it never adds zero bytes to the data.
    size_t begin = 0;
    while (begin < in.size() && (in[begin] == ' ' || in[begin] == '\t')) ++begin;
    size_t end = in.size();
    while (end - begin > 3 && b64TrailingJunk(in[end - 1])) --end;
    // EVP_DecodeBlock counts padding as data: "TWE=" returns 3, and one '=' brings that down to
    // the 2 real bytes.
    int pad = 0;
    while (pad < 2 && end > begin && in[end - 1] == '=') {
        ++pad;
        --end;
    }
    out.resize(static_cast<size_t>(n - pad < 0 ? 0 : n - pad));
    return out;
}

bool jsonStringList(const std::string& json, std::vector<std::string>& out) {
    if (json.size() < 2 || json.front() != '[' || json.back() != ']') return false;
    std::vector<std::string> items;
    // `pos` moves between the brackets, so "[]" skips the loop and gives an empty list. A comma
    // counts only when something follows it: in ["a",] it sits right before the bracket and the
    // text is refused.
    size_t pos = 1;
    while (pos < json.size() - 1) {
        std::string item;
        if (!readJsonString(json, pos, item)) return false;
        items.push_back(std::move(item));
        if (json[pos] == ',' && pos + 1 < json.size() - 1)
            ++pos;
        else if (pos != json.size() - 1)
            return false;
    }
    // `out` changes only when the whole list was read.
    out = std::move(items);
    return true;
}

bool toInt(const std::string& text, int& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older ERANGE would reject a good
    // number.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

bool hasControlChar(const std::string& value) {
    // Read as unsigned, since with a signed char the bytes of UTF-8 text would be negative and
    // pass for control characters.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool fitsConfigLine(const std::string& value) {
    return !hasControlChar(value) && value.find('\\') == std::string::npos;
}

std::string yamlQuote(const std::string& value) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // Unsigned here too, so the shift below gives a valid index into kHex; a line feed (0x0a)
    // comes out as \x0a.
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

void nmReload() {
    // The method lives on the Settings object; NetworkManager has none of
    // that name on its root object.
    probeCmd({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.NetworkManager",
              "/org/freedesktop/NetworkManager/Settings", "org.freedesktop.NetworkManager.Settings.ReloadConnections"});
}

bool failStep(int priority, const char* fmt, ...) {
    // A longer message is cut to 1023 characters, in the log and in the noted reason alike.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    logMsg(priority, "%s", text);
    std::string_view reason = text;
    // A bracketed tag ends at "] ", any other at the first ": "; both are two characters long,
    // hence the +2. Looking for ": " in a bracketed message could cut into its text. Without a
    // separator the whole message is the reason.
    const size_t tagEnd = reason.front() == '[' ? reason.find("] ") : reason.find(": ");
    if (tagEnd != std::string_view::npos) reason.remove_prefix(tagEnd + 2);
    noteFailure(std::string(reason));
    return false;
}

bool uuidUsable(const std::string& uuid) {
    // A slash would point the name into another directory, and a NUL would end it early in C
    // calls.
    return !uuid.empty() && uuid.find('/') == std::string::npos && uuid.find('\0') == std::string::npos;
}

}  // namespace nimbalos::profile
