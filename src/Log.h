#pragma once
// The daemon's one way to log: every line goes to syslog (identity opened by
// main), and to an optional sink that tests use to watch the lines.
#include <functional>
#include <string>
#include <syslog.h>

namespace nimbalos {

void logMsg(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

using LogSink = std::function<void(int priority, const std::string& line)>;
// Installs a sink that also receives every line; an empty sink removes it.
void setLogSink(LogSink sink);
// Offline tools turn syslog off and show the lines themselves.
void setSyslogEnabled(bool enabled);

}  // namespace nimbalos
