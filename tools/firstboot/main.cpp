// Runs once per boot before cloud-init's first stage (the unit
// nimbalprofiled-firstboot.service orders it), so that the first-boot
// settings of preinstalled profiles are in place when cloud-init reads its
// configuration; the daemon installs the profiles themselves later.
#include <syslog.h>

#include "PreinstalledFirstBoot.h"

int main() {
    openlog("nimbalprofiled-firstboot", LOG_PID | LOG_CONS, LOG_DAEMON);
    const size_t failed = nimbalos::firstboot::applyPreinstalledFirstBoot();
    closelog();
    return failed == 0 ? 0 : 1;
}
