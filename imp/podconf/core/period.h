// A period in milliseconds as the user sees and types it: minutes, seconds
// and milliseconds; and the rule that keeps the three scan periods of a
// device multiples of each other.
#pragma once
#include <cstdint>

namespace podconf {

struct PeriodEntry {
  int minutes = 0;
  int seconds = 0;
  int milliseconds = 0;
};

// minutes = period / 60000 capped at 99, seconds and milliseconds the rest.
PeriodEntry period_shown(int64_t period_ms);
// Seconds of 60 or more with minutes below 99 carry one minute; minutes
// above 99 count as 99. Seconds are taken as 0..255 and milliseconds as
// 0..65535 (the callers refuse larger entries).
int64_t period_entered(PeriodEntry entry);

// Fast, slow and loop-resistance periods after the commit's corrections:
// slow at least fast and a multiple of it (fast 0 takes slow), loop at
// least slow and a multiple of it (slow 0 takes loop).
void correct_scan_periods(int32_t* fast, int32_t* slow, int32_t* loop);

}  // namespace podconf
