// TimeStamp: local wall-clock time counted as if it were UTC, seconds and
// milliseconds since 1970-01-01 00:00. Used in the shared tables, the binary
// channel files and the scan schedules. Plus the millisecond tick count and
// FILETIME helpers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#pragma pack(push, 1)
struct TimeStamp {
  int32_t seconds;
  int16_t milliseconds;
  int16_t reserved;  // always 0
};
#pragma pack(pop)
static_assert(sizeof(TimeStamp) == 8);
static_assert(offsetof(TimeStamp, milliseconds) == 4);

// Current local time.
TimeStamp dm_Now();
// A broken-down local time (as struct tm, plus milliseconds) as a stamp.
TimeStamp dm_SystemTimeToStamp(const struct tm& local, int milliseconds);
// A stamp as broken-down time (fields as in struct tm, interpreted as UTC).
void dm_StampToSystemTime(TimeStamp t, struct tm* out);
// Seconds difference a - b when not 0, else the milliseconds difference.
int64_t dm_CompareStamps(TimeStamp a, TimeStamp b);
// (a.seconds - b.seconds) * 1000 + a.milliseconds - b.milliseconds.
int64_t dm_StampDiffMs(TimeStamp a, TimeStamp b);
TimeStamp dm_StampAddMs(TimeStamp t, int64_t ms);
// First point after `now` on the grid start + k * period_ms; period 0 gives
// now; now exactly on the grid gives now + period. Never overflows.
TimeStamp dm_NextPeriodStart(TimeStamp now, TimeStamp start, int64_t period_ms);
// Milliseconds since the stamp's midnight plus the period, rounded down to a
// multiple of min(period, 60000). A period of 0 or less returns the stamp.
TimeStamp dm_AlignStamp(TimeStamp t, int64_t period_ms);

// Milliseconds of CLOCK_MONOTONIC, wrapping at 32 bits like GetTickCount.
uint32_t dm_GetTickCount();
// 64-bit monotonic milliseconds, for durations that must not wrap.
uint64_t dm_GetTickCount64();

// FILETIME: 100 ns intervals since 1601-01-01 UTC.
uint64_t dm_FileTimeNow();
uint64_t dm_UnixToFileTime(const struct timespec& ts);
struct timespec dm_FileTimeToUnix(uint64_t ft);
