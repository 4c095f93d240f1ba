// The scanner's debug output: trace lines of the device's work, chosen in
// the registry (console, file or system log).
#pragma once

void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
