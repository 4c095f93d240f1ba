// Pass start times for measuring the schedule on a plant: when
// KSP_PASS_TIMES names a folder at the scanner's start, the start of each
// pass is kept against the fast-scan period grid the server schedules on
// (counted from local midnight) and written to
// <folder>/<device>.<pid>.passes in batches. Unset, it costs one test of a
// flag per pass.
#pragma once
#include <cstddef>
#include <cstdint>

// One pass in the file, in the machine's byte order.
struct PassTimeRecord {
  int64_t start_ns;  // CLOCK_REALTIME when the pass began
  int32_t late_us;   // start minus the latest grid point not after it
  int32_t period_ms;
};
static_assert(sizeof(PassTimeRecord) == 16);
static_assert(offsetof(PassTimeRecord, late_us) == 8);
static_assert(offsetof(PassTimeRecord, period_ms) == 12);

// Opens the file when KSP_PASS_TIMES is set; 0 also when it is not set,
// -1 with errno when the file cannot be made (recording stays off).
int pass_times_open(const char* device_name);
// Keeps the start of a pass of `period_ms` beginning now; writes the kept
// passes when the batch is full or a second has passed since the last
// write. Nothing when recording is off.
void pass_times_note(int32_t period_ms);
// Writes what is kept and closes the file.
void pass_times_close();
// Whether passes are being recorded.
bool pass_times_on();

// Microseconds from the latest point of the grid midnight + k * step at or
// before `local_ns` (local wall-clock nanoseconds counted as if UTC), step =
// min(period_ms, 60000) as the scan schedule aligns it. A pass later than a
// whole step shows only the rest: compare passes made with passes due.
int32_t pass_lateness_us(int64_t local_ns, int32_t period_ms);
