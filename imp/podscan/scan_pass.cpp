// The scan pass over the attached channel kinds: read, write outputs, judge,
// publish, then the summary channels.
#include "scan_pass.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "acquisition.h"
#include "dm/alarms.h"
#include "dm/tables.h"
#include "dm/timestamp.h"
#include "dm/value_writers.h"
#include "output_commands.h"
#include "scanner.h"
#include "status_channels.h"

namespace {

// Nanoseconds of the monotonic clock, for a pass's duration: cheaper than
// the local time stamp and unmoved by changes of the wall clock.
int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

bool output_kind(int kind) { return kind == KIND_AO || kind == KIND_DO; }
bool has_values(int kind) { return kind == KIND_AI || kind == KIND_AO || kind == KIND_CI; }

// Writes a summary channel's state; a failed write is ignored (the pass
// has published already, and the next pass writes again).
void write_summary(const ChannelRef& ref, bool on) {
  if (!ref.prefix[0] || ref.number == 0) return;
  const char prefix[3] = {ref.prefix[0], ref.prefix[1], 0};
  const uint32_t state = on ? 1 : 0;
  dm_WriteDigitals(prefix, ref.number, ref.number, &state);
}

// The value table's lock; a refused lock fails the pass with a reason.
int lock(void* table) {
  errno = 0;
  if (dm_LockTable(table) == 0) return 0;
  if (errno == 0) errno = EINVAL;
  return -1;
}

// The path descriptors that changed since the last publication; every one
// on a first pass or after a reset of the descriptors.
void publish_paths(KindState& k, int first) {
  const size_t n = static_cast<size_t>(k.count);
  if (first || k.all_paths_changed || !k.path_changed) {
    memcpy(k.published_paths, k.paths.get(), PATH_DESCRIPTOR_SIZE * n);
    if (k.path_changed) memset(k.path_changed.get(), 0, n);
    k.all_paths_changed = false;
    return;
  }
  uint8_t* const marks = k.path_changed.get();
  for (uint8_t* m = static_cast<uint8_t*>(memchr(marks, 1, n)); m;
       m = static_cast<uint8_t*>(memchr(m + 1, 1, n - static_cast<size_t>(m + 1 - marks)))) {
    const size_t i = static_cast<size_t>(m - marks);
    memcpy(k.published_paths + PATH_DESCRIPTOR_SIZE * i, k.paths.get() + PATH_DESCRIPTOR_SIZE * i,
           PATH_DESCRIPTOR_SIZE);
    *m = 0;
  }
}

// The judged status words (and values) into the table: every channel but
// the runs of channels that are off that the judging left alone, whose rows
// hold what would be copied.
void publish_rows(KindState& k, bool values) {
  auto copy = [&](int from, int to) {
    if (to <= from) return;
    const size_t at = static_cast<size_t>(from), bytes = 4 * static_cast<size_t>(to - from);
    memcpy(k.published_status + at, k.status + at, bytes);
    if (values) memcpy(k.published_values + at, k.values + at, bytes);
  };
  int from = 0;
  if (k.off_runs)
    for (int r = 0; r < k.off_run_count; ++r) {
      const OffRun& run = k.off_runs[r];
      if (!run.skipped) continue;
      copy(from, run.begin);
      from = run.end;
    }
  copy(from, k.count);
}

// One kind: read, outputs, judging and publication. 0 done (also when the
// read routine found nothing new), -1 failed with errno. now: the clock's
// reading taken by the kind scanned just before, when it ended the moment
// this one starts (else -1); the kind's end when it publishes, else -1.
int scan_kind(Scanner& s, int kind, int first, PassCounters& counters, int64_t& now) {
  Acquisition& a = acquisition(s);
  KindState& k = a.kinds[kind];
  const int64_t start = now >= 0 ? now : monotonic_ns();
  now = -1;
  // Output kinds hold the table from before their read: the values that
  // clients write into it are what the pass sends.
  const bool locked_early = output_kind(kind);
  if (locked_early && lock(k.value_table) != 0) return -1;

  // A kind without a read routine (the output kinds) always has something
  // to judge: the values written into its table.
  const int result = a.routines[kind].read ? a.routines[kind].read(s, kind) : 0;
  counters.last_read_result = result;
  if (result == -1 || result == 2) {
    if (locked_early) {
      const int e = errno;
      dm_UnlockTable(k.value_table);
      errno = e;
    }
    return result == -1 ? -1 : 0;
  }
  if (!locked_early && lock(k.value_table) != 0) return -1;

  // The IMP outputs are channels of the AI kind. A failing writer puts
  // back every exchange of the pass, so the requests stay in the table.
  if (kind == KIND_AI) {
    begin_output_writes();
    const int analogue = a.ao_count != 0 ? write_analogue_outputs(first, a.ao_count, k.records, k.published_status,
                                                                  k.published_values, k.status, k.values)
                                         : 0;
    const int digital = analogue != -1 && a.do_count != 0
                            ? write_digital_outputs(first, a.do_count, k.records, k.published_status, k.status)
                            : 0;
    if (analogue == -1 || digital == -1) {
      const int e = errno;
      undo_output_writes(k.published_status, k.published_values, k.status, k.values);
      dm_UnlockTable(k.value_table);
      errno = e;
      return -1;
    }
    // The writers mark what save_outputs keeps: once the exchange has made
    // the working value the requested one, judging cannot tell a written
    // output from one that stayed as it was.
    if (analogue > 0) a.changed[DM_CHAN_AO] = 1;
    if (digital > 0) a.changed[DM_CHAN_DO] = 1;
  }

  // Without an event table there is no batch: the posts and counts are then
  // refused and dropped, and the pass goes on.
  // A quiet pass (nothing to judge) opens no batch, and its statuses and
  // values are the published ones already.
  auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(k.value_table));
  const bool quiet = nothing_to_judge(s, kind, first);
  const bool batch = !quiet && dm_BeginAlarmBatchQueued(head) == 0;
  if (!quiet) judge_channels(s, kind, first, counters);

  if (!quiet) publish_rows(k, has_values(kind) && k.values && k.published_values);
  head->DriverStatus = 0;
  publish_paths(k, first);

  if (batch) dm_EndAlarmBatch();
  dm_NotifyTable(k.value_table, 0);
  now = monotonic_ns();
  const int64_t ms = (now - start) / 1000000;
  head->ScanDuration = static_cast<int32_t>(ms);
  dm_UnlockTable(k.value_table);
  counters.read_ms += ms;
  return 0;
}

}  // namespace

int scan_device(Scanner& s, int first) {
  Acquisition& a = acquisition(s);
  PassCounters counters;
  // The pass's traffic counts reach the status rows once, at its end.
  struct CountsOfPass {
    CountsOfPass() { status_batch_begin(); }
    ~CountsOfPass() {
      const int e = errno;  // a failed pass's reason
      status_batch_end();
      errno = e;
    }
  } counts_of_pass;
  // One reading of the clock ends a kind and starts the next.
  int64_t now = -1;
  for (int kind = KIND_COUNT - 1; kind >= 0 && s.running; --kind) {
    const KindState& k = a.kinds[kind];
    if (!k.attached || !k.records || !k.status || !k.paths) continue;
    if (scan_kind(s, kind, first, counters, now) == -1) {
      a.last_pass = counters;
      return -1;
    }
  }
  a.last_pass = counters;
  // A pass that found nothing new judged no channel and counted none: the
  // summary channels keep what the last pass that judged set.
  if (!s.suppress_alarms && counters.last_read_result != 2) {
    write_summary(s.alarm_active_channel, counters.alarms != 0);
    write_summary(s.alarm_unack_channel, counters.unacknowledged != 0);
  }
  if (counters.last_read_result != 2 && s.device) s.device->LastScanDuration = static_cast<int32_t>(counters.read_ms);
  report_init_message(s);
  return 0;
}
