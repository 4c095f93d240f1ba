// The alarm messages, taken from the server's alarm journal: kspd drains
// the "xalarms" mailslot and appends one line per message to
// <root>/ALARMS/journal.log. The bridge follows that file (inotify) from
// the position up to which the broker has acknowledged every message, a
// position kept in a file of its own, so nothing is lost while the broker
// or the bridge is away and no datagram is taken from the server.
//
// The lines read but not yet acknowledged wait in a bounded queue: at most
// `limit` messages. When a new line finds the queue full, the oldest
// message not in flight is dropped and counted (the newest alarms are the
// ones an operator needs after a long outage).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>

namespace bridge {

struct AlarmEntry {
  uint64_t end_offset = 0;  // journal offset after the line
  std::string line;         // without its line feed
  int mid = -1;             // message id while in flight
  bool acked = false;
};

class AlarmFeed {
 public:
  AlarmFeed(std::string journal, std::string position_file, size_t limit);
  ~AlarmFeed();
  AlarmFeed(const AlarmFeed&) = delete;
  AlarmFeed& operator=(const AlarmFeed&) = delete;

  // Makes the folders, watches the journal's folder, restores the position
  // (the end of the journal when none was kept) and reads what waits.
  // 0, or -1 with the reason in `error`.
  int start(std::string* error);
  int fd() const { return inotify_fd_; }
  // Drains the inotify events and reads the lines the journal gained.
  void read_new();

  // The next message to send, nullptr when none waits (or all are in flight).
  const AlarmEntry* next_unsent() const;
  // The entry next_unsent returned went out with message id `mid`.
  void mark_sent(int mid);
  // The broker acknowledged `mid`: the kept position moves over every
  // acknowledged message at the head of the queue.
  void acknowledged(int mid);
  // The connection was lost: the messages in flight go out again.
  void resend_in_flight();

  size_t queued() const { return queue_.size(); }
  size_t in_flight() const { return sent_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t delivered() const { return delivered_; }
  uint64_t position() const { return committed_; }

 private:
  bool push(std::string line, uint64_t end_offset);
  void save_position();
  std::string journal_, folder_, name_, position_file_;
  size_t limit_;
  int inotify_fd_ = -1;
  std::deque<AlarmEntry> queue_;
  size_t sent_ = 0;  // the first sent_ entries of the queue are in flight or acknowledged
  ino_t inode_ = 0;
  uint64_t read_offset_ = 0;  // next byte of the journal to read
  uint64_t committed_ = 0;    // every message before it is delivered or dropped
  uint64_t dropped_ = 0, delivered_ = 0;
};

}  // namespace bridge
