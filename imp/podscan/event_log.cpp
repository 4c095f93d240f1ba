// The hourly event log: plain text for people, one file per UTC hour in a
// folder per UTC day, every line written through to the disk at once.
// Lines are written whole or not at all; lines that could not be written
// (a full disk) wait in a bounded queue and go out, in order, as soon as a
// write succeeds again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include "dm/lasterror.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "event_capture.h"

namespace {

int log_fd = -1;
time_t (*log_clock)() = nullptr;
std::deque<std::string> pending;  // lines not yet written, oldest first
uint64_t dropped = 0;             // lines lost because the queue was full
int last_failure = 0;             // errno of the last write that failed

time_t now() { return log_clock ? log_clock() : time(nullptr); }

int fail_with_errno() { return dm::fail(errno ? errno : EIO); }

// Creates a folder unless it is there already.
int ensure_folder(const std::string& path) {
  if (dm_MakeFolder(path.c_str()) == -1) return -1;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  errno = ENOTDIR;
  return -1;
}

// Writes all of text at the end of the file, or nothing: a partial write
// (the disk filled up in the middle) is cut off again, so the next line
// never continues a torn one.
int write_all(int fd, const char* text, size_t length) {
  const off_t start = lseek(fd, 0, SEEK_CUR);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, text + done, length - done);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n == 0 ? EIO : errno;
      if (done > 0 && start >= 0 && ftruncate(fd, start) == 0) lseek(fd, start, SEEK_SET);
      errno = e;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

void keep(const char* line) {
  if (pending.size() >= EVENT_LOG_QUEUE_LINES) {
    ++dropped;
    return;
  }
  pending.emplace_back(line);
}

// Writes the kept lines, oldest first, then a line that counts those the
// queue had no room for (they came after). 0 when none is left, else -1
// with errno.
int flush_pending() {
  while (!pending.empty()) {
    if (write_all(log_fd, pending.front().data(), pending.front().size()) == -1) return -1;
    pending.pop_front();
  }
  if (dropped > 0) {
    const std::string lost = event_log_lost_line(dropped);
    if (write_all(log_fd, lost.data(), lost.size()) == -1) return -1;
    dropped = 0;
  }
  return 0;
}

int close_failed() {
  const int e = errno ? errno : EIO;
  close(log_fd);
  log_fd = -1;
  return dm::fail(e);
}

}  // namespace

void set_event_log_clock(time_t (*clock)()) { log_clock = clock; }

std::string event_log_lost_line(uint64_t count) {
  return std::to_string(count) + " events not logged: no room to keep them while the log could not be written\r\n";
}

int open_event_log() {
  const time_t t = now();
  struct tm utc;
  gmtime_r(&t, &utc);
  const char* base = dm_GetFolder("LOGGED_IMP_EVENTS");
  if (!base || !*base) return dm::fail(ENOENT);
  std::string folder = base;
  if (ensure_folder(folder) == -1) return fail_with_errno();
  char part[32];
  snprintf(part, sizeof part, "/%02d%02d%02d", utc.tm_year % 100, utc.tm_mon + 1, utc.tm_mday);
  folder += part;
  if (ensure_folder(folder) == -1) return fail_with_errno();
  snprintf(part, sizeof part, "/rtme%02d00.log", utc.tm_hour);
  // Other processes may read the file while it is open; O_DSYNC puts every
  // line on the disk before the write returns.
  log_fd = dm_OpenCreate((folder + part).c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
  if (log_fd == -1) return fail_with_errno();
  struct stat st;
  if (fstat(log_fd, &st) == -1) return close_failed();
  if (st.st_size == 0) {
    char when[80];
    if (strftime(when, sizeof when, "%c", &utc) == 0) when[0] = 0;
    char header[128];
    const int n = snprintf(header, sizeof header, "RTM EVENT LOG created %s\r\n", when);
    if (write_all(log_fd, header, static_cast<size_t>(n)) == -1) return close_failed();
  } else if (lseek(log_fd, st.st_size, SEEK_SET) == -1) {
    return close_failed();
  }
  return 0;
}

int write_event_log(const char* line) {
  if ((log_fd == -1 && open_event_log() == -1) || flush_pending() == -1 ||
      write_all(log_fd, line, strlen(line)) == -1) {
    const int e = errno ? errno : EIO;
    keep(line);
    last_failure = e;
    return dm::fail(e);
  }
  return 0;
}

size_t event_log_kept() { return pending.size() + (dropped > 0 ? 1 : 0); }

bool event_log_failure_text(char* text, size_t size) {
  if (event_log_kept() == 0) return false;
  snprintf(text, size, "CAN'T STORE EVENTS -%04d, %zu WAITING", last_failure & 0xfff, pending.size());
  return true;
}

void close_event_log() {
  // The end of a reading cycle is also a chance to write kept lines.
  if (event_log_kept() > 0 && (log_fd != -1 || open_event_log() == 0)) flush_pending();
  if (log_fd == -1) return;
  close(log_fd);
  log_fd = -1;
}

void discard_event_log_queue() {
  pending.clear();
  dropped = 0;
}
