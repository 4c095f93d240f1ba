/*
 * Formats into a 1024-byte buffer, cutting longer text. The level maps to a priority, and any
 * unknown level logs as info.
 */
#include "log.h"

#include <cstdio>
#include <cstring>

#include "dm/log.h"

namespace kspd {

void log_line(const char* level, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  int priority = strcmp(level, "ERROR") == 0 ? DM_LOG_ERR : strcmp(level, "WARN") == 0 ? DM_LOG_WARNING : DM_LOG_INFO;
  dm_Log(priority, "kspd", "%s", text);
}

}  // namespace kspd
