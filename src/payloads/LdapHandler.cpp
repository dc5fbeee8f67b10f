#include "LdapHandler.h"

#include "Log.h"
#include "PayloadHandlers.h"

namespace nimbalos::profile {
namespace {

const char kLdapConf[] = "/etc/ldap/ldap.conf";
const char kNslcdConf[] = "/etc/nslcd.conf";
const char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
const char kRestartNslcd[] = "systemctl try-restart nslcd 2>/dev/null";

// A scalar with the parser's escapes undone, so that a DN's or a password's
// backslashes and quotes reach the files as the profile wrote them; any other
// text (a mapping, say) comes back as stored.
std::string textField(const ParsedPayload& payload, const std::string& key) {
    const auto it = payload.fields.find(key);
    if (it == payload.fields.end()) return "";
    size_t pos = 0;
    std::string text;
    if (readJsonString(it->second, pos, text) && pos == it->second.size()) return text;
    return it->second;
}

}  // namespace

std::string ldapUri(const LdapSettings& settings) {
    return (settings.ssl ? "ldaps://" : "ldap://") + settings.host;
}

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
    if (!settings.username.empty()) {
        out += "binddn " + settings.username + "\n";
        // nslcd refuses to start on a bindpw line without a value.
        if (!settings.password.empty()) out += "bindpw " + settings.password + "\n";
    }
    out += std::string("ssl ") + (settings.ssl ? "on" : "off") + "\n";
    out += std::string("tls_cacertfile ") + kCaBundle + "\n";
    return out;
}

bool LdapHandler::apply(const ParsedPayload& payload) {
    LdapSettings settings;
    settings.host = textField(payload, "host");
    settings.ssl = fieldBool(payload, "ssl", true);
    settings.username = textField(payload, "username");
    settings.password = textField(payload, "password");
    const auto search = payload.fields.find("search-settings");
    if (search != payload.fields.end()) settings.base = blockMember(search->second, "base");

    // Both files are line based: a line break in a value would add a directive.
    const std::pair<const char*, const std::string*> values[] = {
        {"host", &settings.host}, {"username", &settings.username},
        {"password", &settings.password}, {"search-settings base", &settings.base}};
    for (const auto& [name, value] : values) {
        if (hasControlChar(*value)) {
            logMsg(LOG_WARNING, "[LdapHandler] refused: %s holds a control character", name);
            return false;
        }
    }

    writeFile(kLdapConf, renderLdapConf(settings), 0644);
    writeFile(kNslcdConf, renderNslcdConf(settings), 0600);
    runCmd(kRestartNslcd);
    logMsg(LOG_INFO, "[LdapHandler] configured LDAP host=%s", settings.host.c_str());
    return true;
}

void LdapHandler::revert(const ParsedPayload&) {
    writeFile(kLdapConf, "# No LDAP configured\n", 0644);
    removeFile(kNslcdConf);
    runCmd(kRestartNslcd);
}

}  // namespace nimbalos::profile
