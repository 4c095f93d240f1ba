// Readable log lines on standard error: time, level, text.
#pragma once
#include <cstdarg>

namespace kspd {
void log_line(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
