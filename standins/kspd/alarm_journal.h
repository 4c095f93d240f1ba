// Consumes the processors' mailslots: alarm messages from "xalarms" and
// change notices from "derived", each drained on a thread of its own so a
// burst is never lost. Every alarm message is appended to the journal;
// the active alarms are kept in a file beside it for kspctl.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dm/alarm_message.h"

namespace kspd {

// One journal line: tab-separated key=value fields.
std::string format_alarm(const AlarmMessage& m, const std::string& when);

class AlarmJournal {
 public:
  explicit AlarmJournal(std::string folder);  // <root>/ALARMS
  ~AlarmJournal();
  // Binds the mailslots and starts the threads. 0 or -1 with `error`.
  int start(std::string* error);
  void stop();
  uint64_t alarms_received() const { return alarms_; }
  uint64_t notices_received() const { return notices_; }
  // Handles one message as the thread does (also used by tests).
  void handle_alarm(const AlarmMessage& m);

 private:
  void alarm_thread();
  void derived_thread();
  void write_active();
  std::string folder_;
  int alarm_fd_ = -1, derived_fd_ = -1;
  std::thread alarm_reader_, derived_reader_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> alarms_{0}, notices_{0};
  std::mutex lock_;
  std::map<std::string, std::string> active_;  // key -> journal line
};

}  // namespace kspd
