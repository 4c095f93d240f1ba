#include "alarm_feed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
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

// The number k of a rotated file "<name>.<k>" or "<name>.<k>.gz", 0 when
// `file` is not one.
long rotation_number(const std::string& file, const std::string& name, bool* compressed) {
  if (file.size() <= name.size() + 1 || file.compare(0, name.size(), name) != 0 || file[name.size()] != '.') return 0;
  std::string tail = file.substr(name.size() + 1);
  *compressed = tail.size() > 3 && tail.compare(tail.size() - 3, 3, ".gz") == 0;
  if (*compressed) tail.resize(tail.size() - 3);
  if (tail.empty() || tail.find_first_not_of("0123456789") != std::string::npos || tail.size() > 6) return 0;
  return strtol(tail.c_str(), nullptr, 10);
}

// The whole contents of a gzip file; false when it cannot be read.
bool read_compressed(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  gzFile z = gzdopen(fd, "rb");
  if (!z) {
    close(fd);
    return false;
  }
  out->clear();
  char buf[65536];
  int n;
  while ((n = gzread(z, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  int code = Z_OK;
  if (n < 0) gzerror(z, &code);
  gzclose(z);
  return n == 0 && code == Z_OK;
}

// The first bytes of a file, for its fingerprint.
std::string head_of(int fd) {
  char buf[4096];
  const ssize_t n = pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

uint64_t count_lines(const char* p, size_t n) { return static_cast<uint64_t>(std::count(p, p + n, '\n')); }

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

uint64_t journal_fingerprint(const std::string& head) {
  const size_t nl = head.find('\n');
  if (nl == std::string::npos || nl == 0) return 0;
  // FNV-1a over the first line; never 0, which means "none yet".
  uint64_t h = 14695981039346656037ULL;
  for (size_t i = 0; i < nl; ++i) {
    h ^= static_cast<unsigned char>(head[i]);
    h *= 1099511628211ULL;
  }
  return h ? h : 1;
}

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
  for (const Source& s : sources_)
    if (s.fd >= 0) close(s.fd);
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
  unsigned long long inode = 0, offset = 0, fingerprint = 0;
  std::ifstream in(position_file_);
  if (in >> inode >> offset) {
    // A position kept before fingerprints were kept has none.
    if (!(in >> fingerprint)) fingerprint = 0;
    struct stat kept {};
    stat(position_file_.c_str(), &kept);
    restore(inode, offset, fingerprint, kept.st_mtim, have_journal, st);
  } else if (have_journal) {
    // First start: the history before the bridge existed is not sent.
    open_source(journal_, static_cast<uint64_t>(st.st_size));
  }
  if (!sources_.empty()) commit(sources_.front().inode, sources_.front().offset);
  save_position();
  read_new();
  return 0;
}

bool AlarmFeed::open_source(const std::string& path, uint64_t offset, bool compressed, uint64_t identity) {
  Source s;
  s.name = path;
  struct stat st {};
  if (compressed) {
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !read_compressed(path, &s.data)) {
      log_line("WARN", "alarm journal: cannot read the compressed file %s: passed over", path.c_str());
      ++gaps_;
      return false;
    }
  } else {
    s.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0 || fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (s.fd >= 0) close(s.fd);
      return false;
    }
  }
  const uint64_t size = compressed ? s.data.size() : static_cast<uint64_t>(st.st_size);
  if (offset > size) {
    log_line("WARN", "alarm journal %s is shorter than the kept position: reading it from its start", path.c_str());
    offset = 0;
  }
  s.inode = identity ? identity : static_cast<uint64_t>(st.st_ino);
  s.offset = offset;
  // The lines before the position, for the numbers of the lines after it.
  if (compressed) {
    s.lines = count_lines(s.data.data(), offset);
  } else {
    char buf[65536];
    for (uint64_t at = 0; at < offset;) {
      const ssize_t n = pread(s.fd, buf, std::min<uint64_t>(sizeof buf, offset - at), static_cast<off_t>(at));
      if (n <= 0) break;
      s.lines += count_lines(buf, static_cast<size_t>(n));
      at += static_cast<uint64_t>(n);
    }
  }
  learn_fingerprint(s);
  sources_.push_back(std::move(s));
  return true;
}

void AlarmFeed::learn_fingerprint(Source& s) {
  if (s.fingerprint) return;
  s.fingerprint = journal_fingerprint(s.fd >= 0 ? head_of(s.fd) : s.data.substr(0, 4096));
  if (s.fingerprint) fingerprints_[s.inode] = s.fingerprint;
}

std::vector<AlarmFeed::Rotated> AlarmFeed::rotated_files() const {
  std::vector<Rotated> out;
  if (DIR* d = opendir(folder_.c_str())) {
    while (const dirent* e = readdir(d)) {
      Rotated r;
      r.number = rotation_number(e->d_name, name_, &r.compressed);
      if (r.number <= 0) continue;
      r.path = folder_ + "/" + e->d_name;
      struct stat st {};
      if (lstat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      r.inode = static_cast<uint64_t>(st.st_ino);
      r.modified = st.st_mtim;
      out.push_back(std::move(r));
    }
    closedir(d);
  }
  // The newest first (.1), a plain file before a compressed one of its number.
  std::sort(out.begin(), out.end(), [](const Rotated& a, const Rotated& b) {
    return a.number != b.number ? a.number < b.number : a.compressed < b.compressed;
  });
  return out;
}

void AlarmFeed::restore(uint64_t inode, uint64_t offset, uint64_t fingerprint, const struct timespec& kept_at,
                        bool have_journal, const struct stat& journal) {
  // An inode number is used again once its file is deleted (logrotate
  // removes the oldest file, then makes a new one): a file with the kept
  // inode is the one the bridge was reading only if its first line is too.
  auto first_line_matches = [&](const std::string& path) {
    if (!fingerprint) return true;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string head = head_of(fd);
    close(fd);
    return journal_fingerprint(head) == fingerprint;
  };
  if (have_journal && static_cast<uint64_t>(journal.st_ino) == inode && first_line_matches(journal_)) {
    open_source(journal_, offset);
    return;
  }
  // The journal was rotated (or made anew) while the bridge was away: the
  // file the bridge was reading, when it is still beside the journal
  // (renamed, or compressed into a new file), is read to its end first,
  // then the files rotated after it, then the journal.
  const std::vector<Rotated> rotated = rotated_files();
  size_t kept = rotated.size();
  for (size_t i = 0; i < rotated.size() && kept == rotated.size(); ++i)
    if (!rotated[i].compressed && rotated[i].inode == inode && first_line_matches(rotated[i].path)) kept = i;
  for (size_t i = 0; i < rotated.size() && kept == rotated.size() && fingerprint; ++i) {
    std::string head;
    if (rotated[i].compressed) {
      if (!read_compressed(rotated[i].path, &head)) continue;
    } else if (const int fd = open(rotated[i].path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      head = head_of(fd);
      close(fd);
    }
    if (journal_fingerprint(head) == fingerprint) kept = i;
  }
  if (kept < rotated.size()) {
    log_line("INFO", "alarm journal was rotated while the bridge was away: finishing %s first",
             rotated[kept].path.c_str());
    // Its lines keep the name (inode) they had before it was compressed.
    open_source(rotated[kept].path, offset, rotated[kept].compressed, inode);
    for (size_t i = kept; i-- > 0;)
      if (rotated[i].number < rotated[kept].number) open_source(rotated[i].path, 0, rotated[i].compressed);
  } else {
    ++gaps_;
    log_line("WARN",
             "alarm journal: the file the bridge was reading (inode %llu, up to offset %llu) is no longer beside %s; "
             "alarm messages written to it after that offset were not delivered",
             static_cast<unsigned long long>(inode), static_cast<unsigned long long>(offset), journal_.c_str());
    // The rotated files written to since the position was kept hold the
    // lines after it: read from their start, the oldest first.
    for (size_t i = rotated.size(); i-- > 0;)
      if (later(rotated[i].modified, kept_at)) open_source(rotated[i].path, 0, rotated[i].compressed);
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
      s.lines = 0;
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
    if (sources_.front().fd >= 0) close(sources_.front().fd);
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
    ssize_t n;
    if (s.fd >= 0) {
      n = pread(s.fd, buf, sizeof buf, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
    } else {
      const uint64_t left = s.data.size() - std::min<uint64_t>(offset, s.data.size());
      n = static_cast<ssize_t>(std::min<uint64_t>(sizeof buf, left));
      if (n > 0) memcpy(buf, s.data.data() + offset, static_cast<size_t>(n));
    }
    if (n <= 0) break;
    offset += static_cast<uint64_t>(n);
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const uint64_t end = s.offset + (nl + 1 - start);
      learn_fingerprint(s);  // the file's first line is there now
      if (nl > start && !push(pending.substr(start, nl - start), s, s.offset, end, s.lines + 1)) return false;
      s.offset = end;
      ++s.lines;
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) {
      // Not a journal line: skipped, so the feed never stalls on it.
      log_line("WARN", "alarm journal: skipped %zu bytes without a line end", pending.size());
      s.offset += pending.size();
      pending.clear();
    }
  }
  learn_fingerprint(s);
  // A rotated file gains nothing more: a last line without its line end
  // is taken as it is.
  if (rotated && !pending.empty()) {
    if (!push(pending, s, s.offset, s.offset + pending.size(), s.lines + 1)) return false;
    s.offset += pending.size();
    ++s.lines;
  }
  return true;
}

bool AlarmFeed::push(std::string line, const Source& from, uint64_t start, uint64_t end, uint64_t seq) {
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
  queue_.push_back(AlarmEntry{from.inode, from.fingerprint, start, end, seq, std::move(line), -1, false});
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
  const auto known = fingerprints_.find(committed_inode_);
  const uint64_t fingerprint = known == fingerprints_.end() ? 0 : known->second;
  if (saved_once_ && saved_inode_ == committed_inode_ && saved_ == committed_ && saved_fingerprint_ == fingerprint)
    return;
  char text[96];
  snprintf(text, sizeof text, "%llu %llu %llu\n", static_cast<unsigned long long>(committed_inode_),
           static_cast<unsigned long long>(committed_), static_cast<unsigned long long>(fingerprint));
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
  saved_fingerprint_ = fingerprint;
}

}  // namespace bridge
