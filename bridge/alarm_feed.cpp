#include "alarm_feed.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bridge_log.h"
#include "dm/paths.h"

namespace bridge {

namespace {

constexpr size_t kLongestLine = 64 * 1024;

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

AlarmFeed::AlarmFeed(std::string journal, std::string position_file, size_t limit)
    : journal_(std::move(journal)),
      folder_(folder_of(journal_)),
      name_(journal_.substr(journal_.rfind('/') + 1)),
      position_file_(std::move(position_file)),
      limit_(limit < 1 ? 1 : limit) {}

AlarmFeed::~AlarmFeed() {
  if (inotify_fd_ >= 0) close(inotify_fd_);
}

int AlarmFeed::start(std::string* error) {
  if (dm_MakeFolders(folder_.c_str()) != 0 || dm_MakeFolders(folder_of(position_file_).c_str()) != 0) {
    *error = "cannot make the folders of " + journal_ + " and " + position_file_ + ": " + strerror(errno);
    return -1;
  }
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0 ||
      inotify_add_watch(inotify_fd_, folder_.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    *error = "cannot watch " + folder_ + ": " + strerror(errno);
    return -1;
  }
  struct stat st {};
  const bool have_journal = stat(journal_.c_str(), &st) == 0;
  unsigned long long inode = 0, offset = 0;
  std::ifstream in(position_file_);
  if (in >> inode >> offset) {
    // A journal made anew while the bridge was away is read from its start.
    inode_ = static_cast<ino_t>(inode);
    committed_ = have_journal && st.st_ino == inode_ ? offset : 0;
    if (have_journal && st.st_ino != inode_) inode_ = st.st_ino;
  } else {
    // First start: the history before the bridge existed is not sent.
    inode_ = have_journal ? st.st_ino : 0;
    committed_ = have_journal ? static_cast<uint64_t>(st.st_size) : 0;
  }
  read_offset_ = committed_;
  save_position();
  read_new();
  return 0;
}

void AlarmFeed::read_new() {
  // A journal created or moved in under its name is a new file, even when
  // it got the old one's inode number.
  bool made_anew = false;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(inotify_fd_, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len > 0 && name_ == e->name) made_anew = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  int fd = open(journal_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  if (made_anew || st.st_ino != inode_ || static_cast<uint64_t>(st.st_size) < read_offset_) {
    log_line("WARN", "alarm journal %s was made anew: reading it from its start", journal_.c_str());
    inode_ = st.st_ino;
    read_offset_ = 0;
    // What waits in the queue came from the old file: its offsets mean
    // nothing now, so the head position restarts at 0.
    for (AlarmEntry& e : queue_) e.end_offset = 0;
    committed_ = 0;
  }
  std::string pending;
  char buf[65536];
  uint64_t offset = read_offset_;
  for (bool full = false; !full;) {
    ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<uint64_t>(n);
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const uint64_t end = read_offset_ + (nl + 1 - start);
      if (nl > start && !push(pending.substr(start, nl - start), end)) {
        full = true;
        break;
      }
      read_offset_ = end;
    }
    if (full) break;
    pending.erase(0, start);
    if (pending.size() > kLongestLine) {
      // Not a journal line: skipped, so the feed never stalls on it.
      log_line("WARN", "alarm journal: skipped %zu bytes without a line end", pending.size());
      read_offset_ += pending.size();
      pending.clear();
    }
  }
  close(fd);
  if (sent_ == 0 && queue_.empty()) {
    committed_ = read_offset_;
  }
}

bool AlarmFeed::push(std::string line, uint64_t end_offset) {
  if (queue_.size() >= limit_) {
    // Everything waiting is in flight: the line stays in the journal and
    // is read after the next acknowledgement.
    if (sent_ >= queue_.size()) return false;
    const bool head = sent_ == 0;
    if (head) committed_ = queue_.front().end_offset;
    queue_.erase(queue_.begin() + static_cast<long>(sent_));
    if (++dropped_ == 1 || dropped_ % 1000 == 0)
      log_line("WARN", "alarm queue full (%zu): %llu message(s) dropped so far", limit_,
               static_cast<unsigned long long>(dropped_));
    if (head) save_position();
  }
  queue_.push_back(AlarmEntry{end_offset, std::move(line), -1, false});
  return true;
}

const AlarmEntry* AlarmFeed::next_unsent() const { return sent_ < queue_.size() ? &queue_[sent_] : nullptr; }

void AlarmFeed::mark_sent(int mid) {
  if (sent_ < queue_.size()) queue_[sent_++].mid = mid;
}

void AlarmFeed::acknowledged(int mid) {
  for (size_t i = 0; i < sent_; ++i)
    if (queue_[i].mid == mid && !queue_[i].acked) {
      queue_[i].acked = true;
      ++delivered_;
      break;
    }
  bool moved = false;
  while (!queue_.empty() && sent_ > 0 && queue_.front().acked) {
    committed_ = queue_.front().end_offset;
    queue_.pop_front();
    --sent_;
    moved = true;
  }
  if (queue_.empty()) committed_ = read_offset_;
  if (moved) save_position();
  // Lines left in the journal while the queue was full of messages in
  // flight are read now.
  if (moved && queue_.size() < limit_) read_new();
}

void AlarmFeed::resend_in_flight() {
  // Acknowledged messages behind an unacknowledged one are done: they
  // leave the queue (the kept position stays before them, so after a
  // restart they would only come twice, never be lost). The others wait
  // to go out again, in their order.
  size_t kept = 0;
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (i < sent_ && queue_[i].acked) continue;
    if (i < sent_) queue_[i].mid = -1;
    if (kept != i) queue_[kept] = std::move(queue_[i]);
    ++kept;
  }
  queue_.resize(kept);
  sent_ = 0;
}

void AlarmFeed::save_position() {
  const std::string tmp = position_file_ + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) {
    log_line("WARN", "cannot keep the alarm position in %s: %s", tmp.c_str(), strerror(errno));
    return;
  }
  fprintf(f, "%llu %llu\n", static_cast<unsigned long long>(inode_), static_cast<unsigned long long>(committed_));
  fflush(f);
  fdatasync(fileno(f));
  fclose(f);
  if (rename(tmp.c_str(), position_file_.c_str()) != 0)
    log_line("WARN", "cannot keep the alarm position in %s: %s", position_file_.c_str(), strerror(errno));
}

}  // namespace bridge
