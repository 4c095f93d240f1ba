/*
 * Records when each scan pass begins, as fixed 24-byte PassTimeRecord entries written straight
 * from memory into a per-process file. pass_times_open builds the path from the KSP_PASS_TIMES
 * folder, takes the local UTC offset once, and leaves the single g_recorder ready; until it
 * succeeds, fd is -1 and pass_times_note does nothing. Each note turns the due stamp into
 * CLOCK_REALTIME nanoseconds, computes lateness and appends to the batch. The batch is written
 * when full or when a second has passed. A failed write logs, closes the file and turns recording
 * off for good. pass_due and pass_lateness_us only compute from their arguments.
 */
#include "pass_times.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dm/log.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerDay = 86400LL * 1000 * kNsPerMs;
constexpr int64_t kWriteEveryNs = 1000 * kNsPerMs;
// A full batch is 128 × 24 = 3072 bytes per write.
constexpr size_t kBatch = 128;

// Everything is made at the start: a pass only fills the batch.
struct Recorder {
  int fd = -1;
  int64_t utc_offset_ns = 0;
  int64_t last_write_ns = 0;
  size_t kept = 0;
  PassTimeRecord batch[kBatch];
  // Kept only to name the file in the error message.
  char file[512];
};
Recorder g_recorder;

int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Writes the batch; a failure is logged once and ends the recording.
void write_batch(Recorder& r) {
  const size_t bytes = r.kept * sizeof(PassTimeRecord);
  // An empty batch makes no write call; n = 0 then equals bytes and the function returns with the
  // file still open.
  const ssize_t n = bytes ? write(r.fd, r.batch, bytes) : 0;
  // Reset before the result is checked, so a failed batch is dropped, not retried.
  r.kept = 0;
  if (n == static_cast<ssize_t>(bytes)) return;
  dm_Log(DM_LOG_ERR, "imp_scan", "pass times: cannot write %s: %s; recording stopped", r.file,
         n < 0 ? strerror(errno) : "short write");
  close(r.fd);
  r.fd = -1;
}

}  // namespace

namespace {
// Nanoseconds from the latest grid point not after `local_ns`.
int64_t past_grid_ns(int64_t local_ns, int32_t period_ms) {
  if (period_ms <= 0) return 0;
  // The step is capped at one minute. A 250 ms period steps by 250 ms and a 120000 ms period by
  // 60000 ms. At local 12:00:00.130 with 250 ms, the result is 130 ms in nanoseconds.
  const int64_t step_ns = (period_ms < 60000 ? period_ms : 60000) * kNsPerMs;
  int64_t since_midnight = local_ns % kNsPerDay;
  // % keeps the sign of a negative time, so a day is added to bring the offset into 0 up to one
  // day.
  if (since_midnight < 0) since_midnight += kNsPerDay;
  return since_midnight % step_ns;
}
}  // namespace

int32_t pass_lateness_us(int64_t local_ns, int32_t period_ms) {
  return static_cast<int32_t>(past_grid_ns(local_ns, period_ms) / 1000);
}

int pass_times_open(const char* device_name) {
  Recorder& r = g_recorder;
  // Unset or empty means no recording, and 0 is returned with fd still -1.
  const char* folder = getenv("KSP_PASS_TIMES");
  if (!folder || !*folder) return 0;
  const int len = snprintf(r.file, sizeof r.file, "%s/%s.%d.passes", folder, device_name, static_cast<int>(getpid()));
  // A path that would be cut short fails with ENAMETOOLONG, so no shortened name is opened.
  if (len < 0 || static_cast<size_t>(len) >= sizeof r.file) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // O_NOFOLLOW makes the open fail when the final name is a symbolic link; O_TRUNC empties a file
  // left with the same name.
  r.fd = open(r.file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (r.fd < 0) return -1;
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  // The offset is fixed for the life of the file, and every due stamp is converted with this one
  // value.
  r.utc_offset_ns = int64_t{local.tm_gmtoff} * 1000000000;
  r.kept = 0;
  // The time-based flush counts from the open, so the first one comes no sooner than a second
  // later.
  r.last_write_ns = realtime_ns();
  return 0;
}

bool pass_times_on() { return g_recorder.fd >= 0; }

TimeStamp pass_due(TimeStamp published, int pending, TimeStamp now, int32_t period_ms) {
  if ((published.seconds == 0 && published.milliseconds == 0) || period_ms <= 0) return published;
  const int64_t since = dm_StampDiffMs(now, published);
  if (since <= 0) return published;
  // Published 10:00:00.000, now 10:00:01.730, period 500 and pending 2 give since 1730, 3 whole
  // periods, back 1, so 2 points: 10:00:01.000. With pending 5 the count goes negative and
  // `published` is returned.
  const int64_t back = pending > 1 ? int64_t{pending - 1} : 0;
  const int64_t points = since / period_ms - back;  // whole periods from published to the pass's point
  return points > 0 ? dm_StampAddMs(published, points * period_ms) : published;
}

void pass_times_note(int32_t period_ms, TimeStamp due, int32_t phase_ms) {
  Recorder& r = g_recorder;
  if (r.fd < 0) return;
  const int64_t now = realtime_ns();
  int64_t due_ns;
  if (due.seconds == 0 && due.milliseconds == 0)
    due_ns = now - past_grid_ns(now + r.utc_offset_ns, period_ms);
  else
    due_ns = (int64_t{due.seconds} * 1000 + due.milliseconds) * kNsPerMs - r.utc_offset_ns;
  // The phase is removed: 130 ms after due with a 100 ms phase gives 30000 µs.
  const int64_t late_us = (now - due_ns) / 1000 - int64_t{phase_ms} * 1000;
  const int32_t late = late_us > INT32_MAX ? INT32_MAX : late_us < INT32_MIN ? INT32_MIN : static_cast<int32_t>(late_us);
  // kept is always below kBatch here, because a batch that fills is written or dropped at once.
  r.batch[r.kept++] = PassTimeRecord{now, due_ns, late, period_ms};
  // The one-second test runs only when a pass is noted, so nothing is written between passes.
  if (r.kept == kBatch || now - r.last_write_ns >= kWriteEveryNs) {
    r.last_write_ns = now;
    write_batch(r);
  }
}

void pass_times_close() {
  Recorder& r = g_recorder;
  if (r.fd < 0) return;
  write_batch(r);
  // write_batch may already have closed the file after a failed write, hence the second test.
  if (r.fd >= 0) close(r.fd);
  r.fd = -1;
}
