/*
 * Points the host's account lookups at an LDAP directory by writing ldap.conf and nslcd.conf from
 * one settings struct and adding an ldap source to nsswitch.conf. Applying runs the checks that
 * can refuse the payload first, then keeps the originals, writes the three files and restarts
 * nslcd. The render functions build text without escaping, so they depend on the control character
 * check that apply makes before calling them. Reverting walks the same three paths and carries on
 * after a failed step.
 */
#include "payloads/LdapHandler.h"

#include <iterator>
#include <sstream>

#include "Log.h"
#include "payloads/PayloadHandlers.h"
#include "base/Command.h"
#include "base/Files.h"

namespace nimbalos::profile {
namespace {

const char kLdapDir[] = "/etc/ldap";
const char kLdapConf[] = "/etc/ldap/ldap.conf";
const char kNslcdConf[] = "/etc/nslcd.conf";
const char kNsswitchConf[] = "/etc/nsswitch.conf";
const char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// The packages whose programs serve the directory to the name service.
const char* const kDirectoryPackages[] = {"nslcd", "libnss-ldapd"};
const std::vector<std::string> kRestartNslcd = {"systemctl", "restart", "nslcd"};
// nslcd's init script does nothing without its configuration, so nslcd is
// stopped while the daemon's file is still in place.
const std::vector<std::string> kStopNslcd = {"systemctl", "stop", "nslcd"};
const std::vector<std::string> kStartNslcd = {"systemctl", "start", "nslcd"};
const char* const kLdapDatabases[] = {"passwd", "group", "shadow"};

// Asked of dpkg rather than of files, so that a preview into a folder asks
// the live system too.
bool packageInstalled(const std::string& package) {
    // The package name travels as $1 and is never parsed as shell text; the second "sh" only fills
    // $0. Single quotes keep the shell from expanding the dpkg-query format. The result is grep's
    // exit status, and -x demands the whole line, so "not-installed" or "config-files" does not
    // count.
    return probeCmd({"sh", "-c", "dpkg-query -W -f='${db:Status-Status}' -- \"$1\" | grep -qx installed", "sh",
                     package});
}

// Names the Debian package that is missing, or gives "".
std::string missingPackage() {
    for (const char* package : kDirectoryPackages)
        if (!packageInstalled(package)) return package;
    return "";
}

// The database a line of nsswitch.conf configures, "" for comments and blanks.
std::string nssDatabase(const std::string& line) {
    const size_t start = line.find_first_not_of(" \t");
    const size_t colon = line.find(':');
    // Leading blanks and blanks before the colon are dropped: "group : files" gives "group".
    if (start == std::string::npos || line[start] == '#' || colon == std::string::npos || colon < start) return "";
    const size_t end = line.find_last_not_of(" \t", colon - 1);
    return end == std::string::npos || end < start ? "" : line.substr(start, end - start + 1);
}

// Compares whole words after the colon and stops at a word that begins with '#', so a source named
// only in a trailing comment does not count.
bool namesSource(const std::string& line, const std::string& source) {
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) {
        if (word[0] == '#') return false;
        if (word == source) return true;
    }
    return false;
}

}  // namespace

std::string ldapUri(const LdapSettings& settings) { return (settings.ssl ? "ldaps://" : "ldap://") + settings.host; }

std::string renderLdapConf(const LdapSettings& settings) {
    std::string out = "# NimbalOS managed\n";
    out += "URI " + ldapUri(settings) + "\n";
    if (!settings.base.empty()) out += "BASE " + settings.base + "\n";
    out += std::string("TLS_CACERT ") + kCaBundle + "\n";
    return out;
}

std::string renderNslcdConf(const LdapSettings& settings) {
    std::string out = "# NimbalOS managed\nuid nslcd\ngid nslcd\n";
    out += "uri " + ldapUri(settings) + "\n";
    if (!settings.base.empty()) out += "base " + settings.base + "\n";
    // Without a username there is no binddn, and a password on its own is left out too.
    if (!settings.username.empty()) {
        out += "binddn " + settings.username + "\n";
        // nslcd refuses to start on a bindpw line without a value.
        if (!settings.password.empty()) out += "bindpw " + settings.password + "\n";
    }
    out += std::string("ssl ") + (settings.ssl ? "on" : "off") + "\n";
    out += std::string("tls_cacertfile ") + kCaBundle + "\n";
    return out;
}

// Lines for other databases pass through unchanged, and a line that already names ldap is kept as
// it is, so running this on its own output adds nothing.
std::string addLdapToNsswitch(const std::string& nsswitch) {
    std::string out;
    bool seen[std::size(kLdapDatabases)] = {};
    std::istringstream lines(nsswitch);
    for (std::string line; std::getline(lines, line);) {
        const std::string database = nssDatabase(line);
        for (size_t i = 0; i < std::size(kLdapDatabases); ++i) {
            if (database != kLdapDatabases[i]) continue;
            seen[i] = true;
            if (namesSource(line, "ldap")) continue;
            // A comment after the sources stays after them.
            const size_t comment = line.find('#');
            const size_t end =
                line.find_last_not_of(" \t", comment == std::string::npos ? std::string::npos : comment - 1);
            // For "passwd: files  # local" the '#' is at 15 and the last source character at 12,
            // so the insert at 13 gives "passwd: files ldap  # local".
            line.insert(end + 1, " ldap");
        }
        out += line + "\n";
    }
    // A database without a line gets one with files first, so local accounts are still looked up
    // before the directory. Empty input therefore yields just these three lines.
    for (size_t i = 0; i < std::size(kLdapDatabases); ++i)
        if (!seen[i]) out += std::string(kLdapDatabases[i]) + ": files ldap\n";
    return out;
}

LdapSettings readLdap(const Value& payload) {
    LdapSettings settings;
    settings.host = scalarOf(payload, "host");
    settings.ssl = boolOf(payload, "ssl", true);
    settings.username = scalarOf(payload, "username");
    settings.password = scalarOf(payload, "password");
    settings.base = scalarOf(mapOf(payload, "search-settings"), "base");
    return settings;
}

bool LdapHandler::apply(const ParsedPayload& payload) {
    const LdapSettings settings = readLdap(payload.tree);

    // Both files are line based: a line break in a value would add a directive.
    const std::pair<const char*, const std::string*> values[] = {{"host", &settings.host},
                                                                 {"username", &settings.username},
                                                                 {"password", &settings.password},
                                                                 {"search-settings base", &settings.base}};
    // Runs before anything is written, and logs the field's name rather than its value, which
    // keeps the password out of the log.
    for (const auto& [name, value] : values) {
        if (hasControlChar(*value))
            return failStep(LOG_WARNING, "[LdapHandler] refused: %s holds a control character", name);
    }

    const std::string missing = missingPackage();
    if (!missing.empty())
        return failStep(LOG_ERR, "[LdapHandler] refused: the %s package is not installed", missing.c_str());
    for (const char* path : {kLdapConf, kNslcdConf, kNsswitchConf})
        if (!keepOriginal(path)) return failStep(LOG_ERR, "[LdapHandler] cannot keep the original of %s", path);
    if (!makeDirs(kLdapDir, 0755)) return failStep(LOG_ERR, "[LdapHandler] cannot create %s", kLdapDir);
    std::string nsswitch;
    // A missing nsswitch.conf is accepted as empty text. One that exists but cannot be read stops
    // here, because writing would lose its other databases.
    if (!readFile(kNsswitchConf, nsswitch) && fileExists(kNsswitchConf))
        return failStep(LOG_ERR, "[LdapHandler] cannot read %s", kNsswitchConf);
    // nslcd.conf may hold the bind password, hence 0600. nsswitch.conf comes last, so lookups are
    // sent to ldap only once nslcd's configuration is written.
    if (!writeFile(kLdapConf, renderLdapConf(settings), 0644) ||
        !writeFile(kNslcdConf, renderNslcdConf(settings), 0600) ||
        !writeFile(kNsswitchConf, addLdapToNsswitch(nsswitch), 0644))
        return false;
    if (!runCmd(kRestartNslcd)) return failStep(LOG_ERR, "[LdapHandler] nslcd did not restart");
    logMsg(LOG_INFO, "[LdapHandler] configured LDAP host=%s", settings.host.c_str());
    return true;
}

// Puts the administrator's files back; nslcd serves their configuration
// again, or stays stopped when they had none.
bool LdapHandler::revert(const ParsedPayload&) {
    bool ok = runCmd(kStopNslcd);
    for (const char* path : {kLdapConf, kNslcdConf, kNsswitchConf})
        if (!restoreOriginal(path)) ok = failStep(LOG_ERR, "[LdapHandler] cannot restore %s", path);
    removeDirIfEmpty(kLdapDir);
    // Checked after the restore, so a file here is the restored one. The start is tried even when
    // an earlier step failed, and `ok` still carries that failure to the caller.
    return (!fileExists(kNslcdConf) || runCmd(kStartNslcd)) && ok;
}

}  // namespace nimbalos::profile
