/*
 * Formats each line once, cut to 2047 bytes, then passes it to syslog if enabled and to the sink
 * if set.
 */
#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace nimbalos {
namespace {

std::mutex& sinkLock() {
    static std::mutex lock;
    return lock;
}

std::atomic<bool> gSyslog{true};

LogSink& sink() {
    static LogSink s;
    return s;
}

}  // namespace

void logMsg(int priority, const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (gSyslog) syslog(priority, "%s", buf);
    std::lock_guard<std::mutex> guard(sinkLock());
    // Runs under the lock, so a sink must not log or replace the sink itself.
    if (sink()) sink()(priority, buf);
}

void setSyslogEnabled(bool enabled) { gSyslog = enabled; }

void setLogSink(LogSink s) {
    std::lock_guard<std::mutex> guard(sinkLock());
    sink() = std::move(s);
}

}  // namespace nimbalos
