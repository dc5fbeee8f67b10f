#pragma once
// An LDAP directory for the OpenLDAP client and nslcd.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class LdapHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
