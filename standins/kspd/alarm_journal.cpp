#include "alarm_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dm/kept_file.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/timestamp.h"
#include "log.h"

namespace kspd {

namespace {

std::string now_text() {
  TimeStamp now = dm_Now();
  struct tm t;
  dm_StampToSystemTime(now, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec, now.milliseconds);
  return buf;
}

std::string fixed(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Keeps a journal field on one line and free of tabs.
std::string clean(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

// Appends text whole or not at all: a partial write (the disk filled up
// in the middle) is cut off again. The file is opened for each write, so
// a rotation that renames it is followed at once. 0, or -1 with errno.
int append_whole(const std::string& path, const std::string& text) {
  // Made with the group modes of every shared file, whatever the umask.
  int fd = dm_OpenRegularFile(path.c_str(), O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return -1;
  struct stat st;
  const off_t start = fstat(fd, &st) == 0 ? st.st_size : -1;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n == 0 ? EIO : errno;
      if (done > 0 && start >= 0 && ftruncate(fd, start) != 0) {
        // The torn line stays; nothing more can be done about it here.
      }
      close(fd);
      errno = e;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return -1;
  return 0;
}

}  // namespace

std::string format_alarm(const AlarmMessage& m, const std::string& when) {
  char value[32];
  if (m.value == DM_ALARM_NO_VALUE) {
    snprintf(value, sizeof value, "none");
  } else {
    float f;
    memcpy(&f, &m.value, 4);
    snprintf(value, sizeof value, "%g", static_cast<double>(f));
  }
  char line[512];
  snprintf(line, sizeof line,
           "time=%s\tkind=%s\tevent=%s\tchannel=%s%u\tside=%s\tinvalid=%d\tpriority=%u\tdelay=%u\t"
           "drive_common=%d\tvalue=%s\tcomputer=%s\tuser=%s",
           when.c_str(), (m.flags & DM_MSG_WARNING) ? "warning" : "alarm", (m.flags & DM_MSG_CLEAR) ? "clear" : "raise",
           clean(fixed(m.prefix, sizeof m.prefix)).c_str(), m.channel & 0x7FFFu, (m.flags & DM_MSG_HIGH) ? "high" : "low",
           (m.channel & DM_ALARM_CHANNEL_INVALID) ? 1 : 0, (m.flags & DM_MSG_PRIORITY_MASK) >> DM_MSG_PRIORITY_SHIFT,
           m.delay, (m.flags & DM_MSG_DRIVE_COMMON) ? 1 : 0, value, clean(fixed(m.computer, sizeof m.computer)).c_str(),
           clean(fixed(m.user, sizeof m.user)).c_str());
  return line;
}

AlarmJournal::AlarmJournal(std::string folder) : folder_(std::move(folder)) {}

AlarmJournal::~AlarmJournal() { stop(); }

int AlarmJournal::start(std::string* error) {
  if (dm_MakeFolders(folder_.c_str()) != 0) {
    *error = "alarm folder " + folder_ + ": " + strerror(errno);
    return -1;
  }
  alarm_fd_ = dm_MailslotCreate("xalarms");
  derived_fd_ = dm_MailslotCreate("derived");
  if (alarm_fd_ < 0 || derived_fd_ < 0) {
    *error = "mailslot " + dm_MailslotPath(alarm_fd_ < 0 ? "xalarms" : "derived") + ": " + strerror(errno);
    return -1;
  }
  write_active();
  alarm_reader_ = std::thread(&AlarmJournal::alarm_thread, this);
  derived_reader_ = std::thread(&AlarmJournal::derived_thread, this);
  return 0;
}

void AlarmJournal::stop() {
  stop_ = true;
  if (alarm_reader_.joinable()) alarm_reader_.join();
  if (derived_reader_.joinable()) derived_reader_.join();
  if (alarm_fd_ >= 0) dm_MailslotClose(alarm_fd_, "xalarms");
  if (derived_fd_ >= 0) dm_MailslotClose(derived_fd_, "derived");
  alarm_fd_ = derived_fd_ = -1;
  retry();  // the last state of the active alarms
}

void AlarmJournal::handle_alarm(const AlarmMessage& m) {
  ++alarms_;
  std::string line = format_alarm(m, now_text());
  char key[32];
  snprintf(key, sizeof key, "%.2s%05u%c", m.prefix, m.channel & 0x7FFFu, (m.flags & DM_MSG_WARNING) ? 'W' : 'A');
  std::lock_guard<std::mutex> l(lock_);
  if (m.flags & DM_MSG_CLEAR)
    active_.erase(key);
  else
    active_[key] = line;
  active_dirty_ = true;
  if (pending_.size() < kJournalQueueLines)
    pending_.push_back(line + "\n");
  else
    ++dropped_;
  write_pending();
}

void AlarmJournal::retry() {
  std::lock_guard<std::mutex> l(lock_);
  if (!pending_.empty() || dropped_) write_pending();
  if (active_dirty_) write_active();
}

size_t AlarmJournal::lines_waiting() {
  std::lock_guard<std::mutex> l(lock_);
  return pending_.size();
}

// Writes the waiting lines, oldest first; those that cannot be written
// wait for the next message or the next retry. A failure and the recovery
// are each logged once.
void AlarmJournal::write_pending() {
  const std::string path = folder_ + "/journal.log";
  while (!pending_.empty()) {
    if (append_whole(path, pending_.front()) != 0) return journal_failed(path);
    pending_.pop_front();
    ++written_since_failure_;
  }
  if (dropped_ > 0) {
    const std::string lost = "time=" + now_text() + "\tkind=lost\tlines=" + std::to_string(dropped_) + "\n";
    if (append_whole(path, lost) != 0) return journal_failed(path);
    dropped_ = 0;
  }
  if (journal_failing_) {
    journal_failing_ = false;
    log_line("INFO", "%s: written again (%llu lines that waited)", path.c_str(),
             static_cast<unsigned long long>(written_since_failure_));
  }
}

void AlarmJournal::journal_failed(const std::string& path) {
  if (journal_failing_) return;
  journal_failing_ = true;
  written_since_failure_ = 0;
  log_line("ERROR", "%s: cannot write: %s; alarm lines wait in memory (at most %zu) until it can", path.c_str(),
           strerror(errno), kJournalQueueLines);
}

void AlarmJournal::write_active() {
  std::string text;
  for (const auto& [k, line] : active_) text += line + "\n";
  const std::string path = folder_ + "/active.log";
  // Replaced whole and synced: a crash leaves the old list or the new one.
  if (dm_KeepFile(path.c_str(), text.data(), text.size()) == 0) {
    active_dirty_ = false;
    if (active_failing_) log_line("INFO", "%s: written again", path.c_str());
    active_failing_ = false;
    return;
  }
  const int e = errno;
  if (!active_failing_)
    log_line("ERROR", "%s: cannot write: %s; it shows the active alarms of before until it can", path.c_str(),
             strerror(e));
  active_failing_ = true;
}

void AlarmJournal::alarm_thread() {
  // active.log is written from the in-memory list at most every 200 ms
  // (and whenever the mailslot is quiet), not for each message: its cost
  // grows with the number of active alarms.
  constexpr uint64_t kActiveEveryMs = 200;
  uint64_t last_retry = dm_GetTickCount64();
  while (!stop_) {
    AlarmMessage m;
    long n = dm_MailslotRead(alarm_fd_, &m, sizeof m, static_cast<int>(kActiveEveryMs));
    if (n == static_cast<long>(sizeof m))
      handle_alarm(m);
    else if (n > 0)
      log_line("WARN", "xalarms: dropped a message of %ld bytes (expected %zu)", n, sizeof m);
    const uint64_t now = dm_GetTickCount64();
    if (n == 0 || now - last_retry >= kActiveEveryMs) {
      retry();
      last_retry = now;
    }
  }
}

void AlarmJournal::derived_thread() {
  while (!stop_) {
    char prefix[8];
    long n = dm_MailslotRead(derived_fd_, prefix, sizeof prefix, 200);
    if (n == 2) ++notices_;
  }
}

}  // namespace kspd
