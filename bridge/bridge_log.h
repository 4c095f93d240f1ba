// Readable log lines on standard error: time, program, level, text.
#pragma once

namespace bridge {
void log_line(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
