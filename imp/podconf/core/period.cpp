/*
 * Converts periods between milliseconds and the minutes, seconds and milliseconds fields the user
 * edits, and corrects a device's fast, slow and loop periods so each one is a multiple of the one
 * below it.
 */
#include "period.h"

namespace podconf {

PeriodEntry period_shown(int64_t period_ms) {
  PeriodEntry e;
  if (period_ms < 0) period_ms = 0;
  int64_t minutes = period_ms / 60000;
  // 6,125,500 ms gives 102 minutes, capped to 99, plus 5 seconds and 500 ms; the excess minutes
  // are lost.
  e.minutes = static_cast<int>(minutes > 99 ? 99 : minutes);
  e.seconds = static_cast<int>((period_ms % 60000) / 1000);
  e.milliseconds = static_cast<int>(period_ms % 1000);
  return e;
}

int64_t period_entered(PeriodEntry entry) {
  int minutes = entry.minutes;
  int seconds = entry.seconds;
  // Seconds carry only once: 1 minute and 130 seconds become 2 minutes and 70 seconds, which is
  // 190,000 ms.
  if (seconds >= 60 && minutes < 99) {
    seconds -= 60;
    minutes += 1;
  }
  if (minutes > 99) minutes = 99;
  return static_cast<int64_t>(minutes) * 60000 + static_cast<int64_t>(seconds) * 1000 + entry.milliseconds;
}

namespace {

// One step of the rule for a pair (lower period a, higher period b).
void correct_pair(int32_t* a, int32_t* b) {
  if (*b == *a) return;
  if (*b < *a) {
    *b = *a;
  } else if (*a != 0) {
    *b -= *b % *a;
  } else {
    *a = *b;
  }
}

}  // namespace

void correct_scan_periods(int32_t* fast, int32_t* slow, int32_t* loop) {
  correct_pair(fast, slow);
  correct_pair(slow, loop);
}

}  // namespace podconf
