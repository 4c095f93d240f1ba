/*
 * Formats one printf-style message into a 1024-byte buffer, truncating longer text, before taking
 * a static mutex. Under the lock it writes a single stderr line stamped with date, time,
 * milliseconds, program and level, then flushes, so lines from different threads never interleave.
 */
#include "bridge_log.h"

#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "dm/timestamp.h"

namespace bridge {

void log_line(const char* level, const char* format, ...) {
  static std::mutex lock;
  TimeStamp now = dm_Now();
  struct tm t;
  dm_StampToSystemTime(now, &t);
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> l(lock);
  fprintf(stderr, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %-5s %s\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
          t.tm_hour, t.tm_min, t.tm_sec, now.milliseconds, program_invocation_short_name, level, text);
  fflush(stderr);
}

}  // namespace bridge
