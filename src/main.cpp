#include <syslog.h>

#include "Log.h"
#include "payloads/PayloadHandler.h"

int main() {
    openlog("nimbalprofiled", LOG_PID | LOG_CONS, LOG_DAEMON);
    nimbalos::profile::PayloadHandlerRegistry::registerAll();
    nimbalos::logMsg(LOG_INFO, "nimbalprofiled stopped");
    closelog();
    return 0;
}
