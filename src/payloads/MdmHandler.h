#pragma once
// The MDM enrollment record and its cloud-init drop-in.
#include "PayloadHandler.h"

namespace nimbalos::profile {

class MdmHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
