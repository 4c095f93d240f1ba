// Consumes the processors' mailslots: alarm messages from "xalarms" and
// change notices from "derived", each drained on a thread of its own so a
// burst is never lost. Every alarm message is appended to the journal;
// the active alarms are kept in a file beside it for kspctl. Journal lines
// are written whole or not at all; lines that cannot be written (a full
// disk) wait in a bounded queue, and both files are written again as soon
// as they can be, the failure and the recovery each logged once.
#pragma once
#include <atomic>
#include <deque>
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
  // Handles one message as the thread does (also used by tests): the
  // journal line is appended, the active list updated in memory.
  void handle_alarm(const AlarmMessage& m);
  // Writes what waits: journal lines that could not be written and
  // active.log when the active list changed. The thread calls it every
  // 200 ms and when no message came for that long; stop() calls it last.
  void retry();
  // Journal lines waiting to be written.
  size_t lines_waiting();
  // Lines kept while the journal cannot be written; beyond that lines are
  // only counted, and a "kind=lost" line after the kept ones says how many.
  static constexpr size_t kJournalQueueLines = 10000;

 private:
  void alarm_thread();
  void derived_thread();
  void write_active();
  void write_pending();
  void journal_failed(const std::string& path);
  std::string folder_;
  int alarm_fd_ = -1, derived_fd_ = -1;
  std::thread alarm_reader_, derived_reader_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> alarms_{0}, notices_{0};
  std::mutex lock_;
  std::map<std::string, std::string> active_;  // key -> journal line
  std::deque<std::string> pending_;            // journal lines not yet written
  uint64_t dropped_ = 0, written_since_failure_ = 0;
  bool active_dirty_ = false, journal_failing_ = false, active_failing_ = false;
};

}  // namespace kspd
