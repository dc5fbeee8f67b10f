#pragma once
// First-boot setup: cloud-init drop-in and initial-setup suppression.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class FirstBootHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
