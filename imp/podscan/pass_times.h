// Pass start times for measuring the schedule on a plant: when
// KSP_PASS_TIMES names a folder at the scanner's start, the start of each
// pass is kept with the grid point it was due at (on the grid from the
// next scan the scanner published, which the server's scan signals follow) and
// written to <folder>/<device>.<pid>.passes in batches. A grid point that
// got no pass, or two, shows in the due times; examples/pass_times.py
// reads the files. Unset, it costs one test of a flag per pass.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dm/timestamp.h"

// One pass in the file, in the machine's byte order.
struct PassTimeRecord {
  int64_t start_ns;  // CLOCK_REALTIME when the pass began
  int64_t due_ns;    // CLOCK_REALTIME of the grid point the pass was due at
  int32_t late_us;   // start_ns - due_ns - the device's phase, in microseconds (may exceed a period)
  int32_t period_ms;
};
static_assert(sizeof(PassTimeRecord) == 24);
static_assert(offsetof(PassTimeRecord, due_ns) == 8);
static_assert(offsetof(PassTimeRecord, late_us) == 16);
static_assert(offsetof(PassTimeRecord, period_ms) == 20);

// Opens the file when KSP_PASS_TIMES is set; 0 also when it is not set,
// -1 with errno when the file cannot be made (recording stays off).
int pass_times_open(const char* device_name);
// Keeps the start of a pass of `period_ms` beginning now that was due at
// grid point `due` (the published next scan, local time as the tables keep
// it; a zero stamp: the latest grid point not after now), its lateness
// counted from `phase_ms` after that point, when the server signals this
// device (dm_ScanPhaseMs); writes the kept passes when the batch is full or
// a second has passed since the last write. Nothing when recording is off.
void pass_times_note(int32_t period_ms, TimeStamp due, int32_t phase_ms = 0);
// The grid point a pass starting at `now` serves: the scanner publishes
// its next scan only after a command, and the server sends a scan signal
// at each point of `published` + k * period_ms from then on. The pass
// answers the oldest of the `pending` signals taken, so its point lies
// pending - 1 periods before the latest point reached (never before
// `published`). A zero `published` is returned as it is. A device
// signalled at a phase within its period passes `now` less its phase.
TimeStamp pass_due(TimeStamp published, int pending, TimeStamp now, int32_t period_ms);
// Writes what is kept and closes the file.
void pass_times_close();
// Whether passes are being recorded.
bool pass_times_on();

// Microseconds from the latest point of the grid midnight + k * step at or
// before `local_ns` (local wall-clock nanoseconds counted as if UTC), step =
// min(period_ms, 60000) as the scan schedule aligns it. Only for a pass
// whose due time is unknown: a pass later than a whole step shows the rest.
int32_t pass_lateness_us(int64_t local_ns, int32_t period_ms);
