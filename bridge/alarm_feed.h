// The alarm messages, taken from the server's alarm journal: kspd drains
// the "xalarms" mailslot and appends one line per message to
// <root>/ALARMS/journal.log. The bridge follows that file (inotify) from
// the position up to which the broker has acknowledged every message, a
// position (the file's inode and an offset) kept in a file of its own, so
// nothing is lost while the broker or the bridge is away and no datagram is
// taken from the server.
//
// A rotated journal (renamed beside itself, `journal.log.1`, and compressed
// a rotation later as `journal.log.2.gz`) is read to its end before the new
// one: the bridge holds the file it reads open, and at start looks beside
// the journal for the file it was reading, by its inode or, once compressed
// (a new file), by the fingerprint of its first line, which the kept
// position also holds; then it reads the newer rotated files `.k-1` ...
// `.1`, compressed or not, from their start. When the kept file is gone, the
// gap is counted and logged, and the rotated files written to after the
// position was last kept are read.
//
// Each line carries its number in its journal file (the first is 1): with
// the file's fingerprint it names the message, and a jump in it shows a
// loss.
//
// The lines read but not yet acknowledged wait in a bounded queue: at most
// `limit` messages. When a new line finds the queue full, the oldest
// message not in flight is dropped and counted (the newest alarms are the
// ones an operator needs after a long outage).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace bridge {

struct AlarmEntry {
  uint64_t inode = 0;         // the journal file it came from
  // That file's fingerprint (its first line's): unlike the inode, which the
  // filesystem gives again to a file made after a deleted one, it names the
  // file across rotations.
  uint64_t file = 0;
  uint64_t start_offset = 0;  // offset of the line in that file
  uint64_t end_offset = 0;    // offset after the line
  uint64_t seq = 0;           // the line's number in that file, from 1
  std::string line;           // without its line feed
  int mid = -1;               // message id while in flight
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
  // Journal files that were gone before the bridge read them to their end.
  uint64_t gaps() const { return gaps_; }
  // Every message before it is delivered or dropped: offset and inode.
  uint64_t position() const { return committed_; }
  uint64_t position_inode() const { return committed_inode_; }

 private:
  // An open journal file being read; the last one is the file under the
  // journal's name, the ones before it were rotated away.
  struct Source {
    int fd = -1;           // a plain file, held open
    std::string data;      // or the contents of a compressed one
    uint64_t inode = 0;    // the file's identity in payloads and the position
    uint64_t offset = 0;   // next byte to read, at a line start
    uint64_t lines = 0;    // lines before `offset`
    uint64_t fingerprint = 0;
    std::string name;
  };
  // A rotated file beside the journal: "<name>.<k>" or "<name>.<k>.gz".
  struct Rotated {
    long number = 0;
    std::string path;
    bool compressed = false;
    uint64_t inode = 0;
    struct timespec modified {};
  };
  std::vector<Rotated> rotated_files() const;
  // `identity`: the inode the file's lines are named by, 0 for its own.
  bool open_source(const std::string& path, uint64_t offset, bool compressed = false, uint64_t identity = 0);
  void restore(uint64_t inode, uint64_t offset, uint64_t fingerprint, const struct timespec& kept_at,
               bool have_journal, const struct stat& journal);
  void learn_fingerprint(Source& s);
  void follow_journal();
  // Reads one source's lines; false when the queue filled up first.
  bool read_source(Source& s, bool rotated);
  bool push(std::string line, const Source& from, uint64_t start, uint64_t end, uint64_t seq);
  void commit(uint64_t inode, uint64_t offset);
  void save_position();
  std::string journal_, folder_, name_, position_file_;
  size_t limit_;
  int inotify_fd_ = -1;
  std::deque<Source> sources_;
  std::deque<AlarmEntry> queue_;
  size_t sent_ = 0;  // the first sent_ entries of the queue are in flight or acknowledged
  uint64_t committed_inode_ = 0, committed_ = 0;
  uint64_t saved_inode_ = 0, saved_ = 0, saved_fingerprint_ = 0;
  std::map<uint64_t, uint64_t> fingerprints_;  // inode -> fingerprint of the files read
  bool saved_once_ = false, save_failing_ = false;
  uint64_t dropped_ = 0, delivered_ = 0, gaps_ = 0;
};

// The fingerprint of a journal file: a hash of its first line, 0 while it
// has no complete line. Compressing or renaming the file keeps it.
uint64_t journal_fingerprint(const std::string& head);

// Replaces `path` with `text` so that a crash leaves the old or the new
// contents: a temporary file beside it, written, synced, renamed over it,
// then the folder synced. Each step is checked. 0, or -1 with errno.
int write_file_durably(const std::string& path, const std::string& text);

}  // namespace bridge
