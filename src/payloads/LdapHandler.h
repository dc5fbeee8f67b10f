#pragma once
// Points the OpenLDAP client library and nslcd at one directory server, and
// the name service at nslcd.
#include <string>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

// The payload's values as the document gave them.
struct LdapSettings {
    std::string host;
    bool ssl = true;
    std::string username;
    std::string password;
    std::string base;
};

LdapSettings readLdap(const Value& payload);
std::string ldapUri(const LdapSettings& settings);
// /etc/ldap/ldap.conf
std::string renderLdapConf(const LdapSettings& settings);
// /etc/nslcd.conf; it carries the bind password.
std::string renderNslcdConf(const LdapSettings& settings);
// nsswitch.conf's text with `ldap` last among the sources of the user,
// group and shadow databases; lines that name it already stay as they are.
std::string addLdapToNsswitch(const std::string& nsswitch);

class LdapHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
