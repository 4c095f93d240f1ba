// Operator log lines on standard error, journal-aware.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "dm/log.h"
#include "dm/timestamp.h"
#include "process_caches.h"

namespace {

// Asked once per process (again after dm_ForgetProcessCaches).
std::mutex g_journal_lock;
int g_journal = -1;  // not asked yet

bool stderr_is_journal() {
  // JOURNAL_STREAM is "<device>:<inode>" of the stream systemd connected;
  // it counts only while standard error is still that stream.
  const char* s = getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  struct stat st;
  if (!s || sscanf(s, "%llu:%llu", &dev, &ino) != 2 || fstat(2, &st) != 0) return false;
  return st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

namespace dm {

void forget_journal() {
  std::lock_guard<std::mutex> l(g_journal_lock);
  g_journal = -1;
}

}  // namespace dm

bool dm_LogToJournal() {
  std::lock_guard<std::mutex> l(g_journal_lock);
  if (g_journal < 0) g_journal = stderr_is_journal();
  return g_journal == 1;
}

void dm_Log(int priority, const char* ident, const char* format, ...) {
  static std::mutex lock;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> l(lock);
  if (dm_LogToJournal()) {
    // The journal names the program itself: its own name is not repeated.
    if (strcmp(ident, program_invocation_short_name) == 0)
      fprintf(stderr, "<%d>%s\n", priority, text);
    else
      fprintf(stderr, "<%d>%s: %s\n", priority, ident, text);
  } else {
    static const char* const kLevels[] = {"EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTE", "INFO", "DEBUG"};
    TimeStamp now = dm_Now();
    struct tm t;
    dm_StampToSystemTime(now, &t);
    fprintf(stderr, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %-5s %s\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
            t.tm_hour, t.tm_min, t.tm_sec, now.milliseconds, ident, kLevels[priority & 7], text);
  }
  fflush(stderr);
}
