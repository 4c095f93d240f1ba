// The hourly event log: plain text for people, one file per UTC hour in a
// folder per UTC day, every line written through to the disk at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "dm/lasterror.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "event_capture.h"

namespace {

int log_fd = -1;
time_t (*log_clock)() = nullptr;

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

int write_all(int fd, const char* text, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, text + done, length - done);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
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
  if (log_fd == -1 && open_event_log() == -1) return -1;
  if (write_all(log_fd, line, strlen(line)) == -1) return fail_with_errno();
  return 0;
}

void close_event_log() {
  if (log_fd == -1) return;
  close(log_fd);
  log_fd = -1;
}
