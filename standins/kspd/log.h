// Log lines of the server host: level "ERROR", "WARN" or "INFO" and a text,
// on standard error (the journal with priorities under systemd).
#pragma once
#include <cstdarg>

namespace kspd {
void log_line(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
