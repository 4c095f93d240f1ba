// The driver status channels and debug statistics that the reading cycle
// feeds: the interval between reads of an IMP, the receive time-out
// counters, and the per-IMP diagnostics rows.
#pragma once
#include <cstdint>

// Milliseconds since the previous read of the IMP at `address`.
void set_scan_interval(int address, uint32_t milliseconds);
// Adds to the device's receive time-out counter ("%s_DebugRxTimeoutCount").
void count_receive_timeout(uint32_t amount);
// Adds to counter `column` of the IMP row of `address` (4: "RT").
void count_status(int address, int column, uint32_t amount);
// Writes analogue values to channels first..last of the table with the
// 2-character prefix (the loop-resistance destinations). 0 / -1.
int write_analogs(const char prefix[2], int first, int last, const float* values);
