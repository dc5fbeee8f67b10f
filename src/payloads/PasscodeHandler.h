#pragma once
// Password quality, password ageing and login lockout policy.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class PasscodeHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
