/*
 * Makes and computes TimeStamp values, seconds plus milliseconds, holding local wall-clock time
 * counted as if it were UTC, so gmtime_r and timegm turn them into broken-down local time with no
 * zone step. Arithmetic goes through a total of milliseconds and back, keeping the millisecond
 * part in 0..999. Also gives monotonic tick counts and converts between timespec and 100 ns units
 * counted from 1601.
 */
#include "dm/timestamp.h"

#include <ctime>

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeEpochDelta = 11644473600ULL;

TimeStamp from_ms(int64_t total_ms) {
  int64_t s = total_ms / 1000;
  int64_t ms = total_ms % 1000;
  // Truncating division leaves a negative remainder for negative totals: -1500 ms gives s -1, ms
  // -500, corrected to s -2, ms 500.
  if (ms < 0) {
    ms += 1000;
    s -= 1;
  }
  return TimeStamp{static_cast<int32_t>(s), static_cast<int16_t>(ms), 0};
}

int64_t to_ms(TimeStamp t) { return int64_t{t.seconds} * 1000 + t.milliseconds; }

int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

TimeStamp dm_Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  localtime_r(&ts.tv_sec, &local);
  // Local wall-clock time counted as if it were UTC.
  int64_t seconds = int64_t{ts.tv_sec} + local.tm_gmtoff;
  return TimeStamp{static_cast<int32_t>(seconds), static_cast<int16_t>(ts.tv_nsec / 1000000), 0};
}

TimeStamp dm_SystemTimeToStamp(const struct tm& local, int milliseconds) {
  struct tm copy = local;
  copy.tm_isdst = 0;
  // timegm reads the fields as UTC, which matches the stamps' local-as-UTC seconds.
  time_t seconds = timegm(&copy);
  return TimeStamp{static_cast<int32_t>(seconds), static_cast<int16_t>(milliseconds), 0};
}

void dm_StampToSystemTime(TimeStamp t, struct tm* out) {
  time_t seconds = t.seconds;
  gmtime_r(&seconds, out);
}

// Only the sign matters to callers comparing: the seconds decide, the milliseconds just break a
// tie.
int64_t dm_CompareStamps(TimeStamp a, TimeStamp b) {
  int64_t ds = int64_t{a.seconds} - b.seconds;
  return ds != 0 ? ds : int64_t{a.milliseconds} - b.milliseconds;
}

int64_t dm_StampDiffMs(TimeStamp a, TimeStamp b) {
  return (int64_t{a.seconds} - b.seconds) * 1000 + a.milliseconds - b.milliseconds;
}

TimeStamp dm_StampAddMs(TimeStamp t, int64_t ms) { return from_ms(to_ms(t) + ms); }

TimeStamp dm_NextPeriodStart(TimeStamp now, TimeStamp start, int64_t period_ms) {
  if (period_ms <= 0) return now;
  // Offset of now from the grid, computed on the seconds first so that a
  // large elapsed time cannot overflow.
  int64_t elapsed_s = int64_t{now.seconds} - start.seconds;
  int64_t elapsed_ms = int64_t{now.milliseconds} - start.milliseconds;
  // Example: now 10.500 s, start 0, period 3000 ms gives 10 * 1000 + 500 = 10500, offset 1500, so
  // the result is 12.000; a now exactly on the grid gets a whole period added.
  int64_t offset = floor_mod(floor_mod(elapsed_s, period_ms) * 1000 + elapsed_ms, period_ms);
  return dm_StampAddMs(now, period_ms - offset);
}

TimeStamp dm_AlignStamp(TimeStamp t, int64_t period_ms) {
  if (period_ms <= 0) return t;
  // Grid step capped at one minute, so longer periods land on whole minutes.
  int64_t step = period_ms < 60000 ? period_ms : 60000;
  int64_t day_start = int64_t{t.seconds} - floor_mod(t.seconds, 86400);
  int64_t since_midnight = floor_mod(to_ms(t), kMsPerDay) + period_ms;
  // Example: 10:00:25.300 with period 10000 gives 36025300 + 10000 = 36035300, rounded down to
  // 36030000, that is 10:00:30.000; a total past midnight rolls into the next day through from_ms.
  since_midnight -= since_midnight % step;
  return from_ms(day_start * 1000 + since_midnight);
}

uint64_t dm_GetTickCount64() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Wraps modulo 2^32 ms, about 49.7 days.
uint32_t dm_GetTickCount() { return static_cast<uint32_t>(dm_GetTickCount64()); }

uint64_t dm_UnixToFileTime(const struct timespec& ts) {
  // Seconds times 10^7 plus nanoseconds divided by 100, counted from 1601.
  return (uint64_t(ts.tv_sec) + kFileTimeEpochDelta) * 10000000ULL + uint64_t(ts.tv_nsec) / 100;
}

struct timespec dm_FileTimeToUnix(uint64_t ft) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ft / 10000000ULL) - static_cast<time_t>(kFileTimeEpochDelta);
  ts.tv_nsec = static_cast<long>(ft % 10000000ULL) * 100;
  return ts;
}

uint64_t dm_FileTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return dm_UnixToFileTime(ts);
}
