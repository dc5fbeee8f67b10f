#pragma once
// Applies the first-boot payloads of the preinstalled profiles before
// cloud-init's first stage, which runs long before the daemon can start.
#include <cstddef>

namespace nimbalos::firstboot {

// Offers every preinstalled document (the files the daemon installs at its
// start, in name order) to the checks the daemon's pipeline makes, and
// applies the "first-boot" and "setup-assistant" payloads of each one that
// passes and is not installed yet. Needs the handler registry filled. Gives
// the number of payloads that failed.
size_t applyPreinstalledFirstBoot();

}  // namespace nimbalos::firstboot
