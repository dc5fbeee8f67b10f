#pragma once
// Software update policy for apt and time servers for systemd-timesyncd.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class SoftwareUpdateHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

class TimeServerHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
