#include "alarm_feed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bridge_log.h"
#include "dm/kept_file.h"
#include "dm/paths.h"

namespace bridge {

namespace {

constexpr size_t kLongestLine = 64 * 1024;

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The number k of a rotated file "<name>.<k>", 0 when `file` is not one.
long rotation_number(const std::string& file, const std::string& name) {
  if (file.size() <= name.size() + 1 || file.compare(0, name.size(), name) != 0 || file[name.size()] != '.') return 0;
  const std::string tail = file.substr(name.size() + 1);
  if (tail.find_first_not_of("0123456789") != std::string::npos || tail.size() > 6) return 0;
  return strtol(tail.c_str(), nullptr, 10);
}

}  // namespace

int write_file_durably(const std::string& path, const std::string& text) {
  // The framework's writer for kept files: temporary, sync, rename, folder
  // sync, each step checked; made with the group modes.
  return dm_KeepFile(path.c_str(), text.data(), text.size());
}

AlarmFeed::AlarmFeed(std::string journal, std::string position_file, size_t limit)
    : journal_(std::move(journal)),
      folder_(folder_of(journal_)),
      name_(journal_.substr(journal_.rfind('/') + 1)),
      position_file_(std::move(position_file)),
      limit_(limit < 1 ? 1 : limit) {}

AlarmFeed::~AlarmFeed() {
  for (const Source& s : sources_) close(s.fd);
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
    restore(inode, offset, have_journal, st);
  } else if (have_journal) {
    // First start: the history before the bridge existed is not sent.
    open_source(journal_, static_cast<uint64_t>(st.st_size));
  }
  if (!sources_.empty()) commit(sources_.front().inode, sources_.front().offset);
  save_position();
  read_new();
  return 0;
}

bool AlarmFeed::open_source(const std::string& path, uint64_t offset) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return false;
  }
  if (offset > static_cast<uint64_t>(st.st_size)) {
    log_line("WARN", "alarm journal %s is shorter than the kept position: reading it from its start", path.c_str());
    offset = 0;
  }
  sources_.push_back(Source{fd, static_cast<uint64_t>(st.st_ino), offset, path});
  return true;
}

void AlarmFeed::restore(uint64_t inode, uint64_t offset, bool have_journal, const struct stat& journal) {
  if (have_journal && static_cast<uint64_t>(journal.st_ino) == inode) {
    open_source(journal_, offset);
    return;
  }
  // The journal was rotated (or made anew) while the bridge was away: the
  // file of the kept inode, when it is still beside the journal, is read to
  // its end first, then the files rotated after it, then the journal.
  std::string kept;
  if (DIR* d = opendir(folder_.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string file = e->d_name;
      if (file == name_ || file.compare(0, name_.size(), name_) != 0) continue;
      struct stat st {};
      if (lstat((folder_ + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<uint64_t>(st.st_ino) == inode) {
        kept = file;
        break;
      }
    }
    closedir(d);
  }
  if (kept.empty()) {
    ++gaps_;
    log_line("WARN",
             "alarm journal: the file the bridge was reading (inode %llu, up to offset %llu) is no longer beside %s; "
             "alarm messages written to it after that offset were not delivered",
             static_cast<unsigned long long>(inode), static_cast<unsigned long long>(offset), journal_.c_str());
  } else {
    log_line("INFO", "alarm journal was rotated while the bridge was away: finishing %s first", kept.c_str());
    open_source(folder_ + "/" + kept, offset);
    for (long k = rotation_number(kept, name_) - 1; k >= 1; --k)
      open_source(folder_ + "/" + name_ + "." + std::to_string(k), 0);
  }
  if (have_journal) open_source(journal_, 0);
}

void AlarmFeed::follow_journal() {
  struct stat st {};
  if (stat(journal_.c_str(), &st) != 0) return;  // rotated, the new one not made yet
  if (!sources_.empty() && sources_.back().inode == static_cast<uint64_t>(st.st_ino)) {
    Source& s = sources_.back();
    if (static_cast<uint64_t>(st.st_size) < s.offset) {
      log_line("WARN", "alarm journal %s was cut short: reading it from its start", journal_.c_str());
      s.offset = 0;
    }
    return;
  }
  // A new file under the journal's name. The one held open (renamed or
  // removed) is still read to its end before it.
  if (open_source(journal_, 0) && sources_.size() > 1)
    log_line("INFO", "alarm journal %s is a new file: the old one is read to its end first", journal_.c_str());
}

void AlarmFeed::read_new() {
  alignas(inotify_event) char events[4096];
  while (read(inotify_fd_, events, sizeof events) > 0) {
  }
  follow_journal();
  while (!sources_.empty()) {
    const bool rotated = sources_.size() > 1;
    if (!read_source(sources_.front(), rotated)) break;  // the queue is full
    if (!rotated) break;
    close(sources_.front().fd);
    sources_.pop_front();
  }
  if (sent_ == 0 && queue_.empty() && !sources_.empty()) {
    commit(sources_.front().inode, sources_.front().offset);
    save_position();
  }
}

bool AlarmFeed::read_source(Source& s, bool rotated) {
  std::string pending;
  char buf[65536];
  uint64_t offset = s.offset;
  for (;;) {
    const ssize_t n = pread(s.fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<uint64_t>(n);
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const uint64_t end = s.offset + (nl + 1 - start);
      if (nl > start && !push(pending.substr(start, nl - start), s.inode, s.offset, end)) return false;
      s.offset = end;
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) {
      // Not a journal line: skipped, so the feed never stalls on it.
      log_line("WARN", "alarm journal: skipped %zu bytes without a line end", pending.size());
      s.offset += pending.size();
      pending.clear();
    }
  }
  // A rotated file gains nothing more: a last line without its line end
  // is taken as it is.
  if (rotated && !pending.empty()) {
    if (!push(pending, s.inode, s.offset, s.offset + pending.size())) return false;
    s.offset += pending.size();
  }
  return true;
}

bool AlarmFeed::push(std::string line, uint64_t inode, uint64_t start, uint64_t end) {
  if (queue_.size() >= limit_) {
    // Everything waiting is in flight: the line stays in the journal and
    // is read after the next acknowledgement.
    if (sent_ >= queue_.size()) return false;
    const bool head = sent_ == 0;
    if (head) commit(queue_.front().inode, queue_.front().end_offset);
    queue_.erase(queue_.begin() + static_cast<long>(sent_));
    if (++dropped_ == 1 || dropped_ % 1000 == 0)
      log_line("WARN", "alarm queue full (%zu): %llu message(s) dropped so far", limit_,
               static_cast<unsigned long long>(dropped_));
    if (head) save_position();
  }
  queue_.push_back(AlarmEntry{inode, start, end, std::move(line), -1, false});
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
    commit(queue_.front().inode, queue_.front().end_offset);
    queue_.pop_front();
    --sent_;
    moved = true;
  }
  if (queue_.empty() && !sources_.empty()) commit(sources_.front().inode, sources_.front().offset);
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

void AlarmFeed::commit(uint64_t inode, uint64_t offset) {
  committed_inode_ = inode;
  committed_ = offset;
}

void AlarmFeed::save_position() {
  if (saved_once_ && saved_inode_ == committed_inode_ && saved_ == committed_) return;
  char text[64];
  snprintf(text, sizeof text, "%llu %llu\n", static_cast<unsigned long long>(committed_inode_),
           static_cast<unsigned long long>(committed_));
  if (write_file_durably(position_file_, text) != 0) {
    // Logged once per failing stretch; the next change tries again.
    if (!save_failing_)
      log_line("WARN", "cannot keep the alarm position in %s: %s", position_file_.c_str(), strerror(errno));
    save_failing_ = true;
    return;
  }
  if (save_failing_) log_line("INFO", "alarm position kept in %s again", position_file_.c_str());
  save_failing_ = false;
  saved_once_ = true;
  saved_inode_ = committed_inode_;
  saved_ = committed_;
}

}  // namespace bridge
