#include "alarm_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

void append_line(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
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
    *error = std::string("mailslots: ") + strerror(errno);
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
}

void AlarmJournal::handle_alarm(const AlarmMessage& m) {
  ++alarms_;
  std::string line = format_alarm(m, now_text());
  char key[32];
  snprintf(key, sizeof key, "%.2s%05u%c", m.prefix, m.channel & 0x7FFFu, (m.flags & DM_MSG_WARNING) ? 'W' : 'A');
  std::lock_guard<std::mutex> l(lock_);
  append_line(folder_ + "/journal.log", line);
  if (m.flags & DM_MSG_CLEAR)
    active_.erase(key);
  else
    active_[key] = line;
  write_active();
}

void AlarmJournal::write_active() {
  std::string text;
  for (const auto& [k, line] : active_) text += line + "\n";
  std::string tmp = folder_ + "/active.tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  if (n == static_cast<ssize_t>(text.size())) rename(tmp.c_str(), (folder_ + "/active.log").c_str());
}

void AlarmJournal::alarm_thread() {
  while (!stop_) {
    AlarmMessage m;
    long n = dm_MailslotRead(alarm_fd_, &m, sizeof m, 200);
    if (n == static_cast<long>(sizeof m))
      handle_alarm(m);
    else if (n > 0)
      log_line("WARN", "xalarms: dropped a message of %ld bytes (expected %zu)", n, sizeof m);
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
