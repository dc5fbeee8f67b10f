#pragma once
// First-boot setup: a cloud-init drop-in that leaves the daemon's settings
// alone, GNOME Initial Setup suppressed, and a stamp naming the payload.
#include <string>
#include <vector>

#include "PayloadHandler.h"

namespace nimbalos::profile {

// The cloud-init modules switched off by a skip list's JSON text, in table order.
std::vector<std::string> firstBootModules(const std::string& skip);
std::string renderCloudInitDropIn(const std::string& skip);
extern const char kInitialSetupKeyfile[];

class FirstBootHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
