#pragma once
// Points the OpenLDAP client library and nslcd at one directory server.
#include <string>

#include "PayloadHandler.h"

namespace nimbalos::profile {

// The payload's values with the parser's escapes undone.
struct LdapSettings {
    std::string host;
    bool ssl = true;
    std::string username;
    std::string password;
    std::string base;
};

std::string ldapUri(const LdapSettings& settings);
// /etc/ldap/ldap.conf
std::string renderLdapConf(const LdapSettings& settings);
// /etc/nslcd.conf; it carries the bind password.
std::string renderNslcdConf(const LdapSettings& settings);

class LdapHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
