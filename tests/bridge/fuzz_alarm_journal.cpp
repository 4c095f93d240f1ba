// Fuzz entry point: the alarm journal as the bridge's alarm feed reads it,
// with its kept position: the journal itself, a rotated journal compressed
// by gzip (its text fuzzed, or its compressed bytes), and the position file.
// The first byte picks the case, the second the kept offset. Every message
// delivered must be a line of the file it names, at the offset and with the
// line number it names, in order; a compressed file that does not decompress
// is passed over. The queue holds 16 messages: a longer backlog at the start
// drops its oldest.
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "alarm_feed.h"
#include "fuzz_folder.h"

namespace {

void write(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void write_gzip(const std::string& path, const std::string& text) {
  gzFile z = gzopen(path.c_str(), "wb");
  if (!z) std::abort();
  if (!text.empty() && gzwrite(z, text.data(), static_cast<unsigned>(text.size())) != static_cast<int>(text.size()))
    std::abort();
  gzclose(z);
}

uint64_t inode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) std::abort();
  return st.st_ino;
}

void write_position(const std::string& path, uint64_t inode, uint64_t offset, uint64_t fingerprint) {
  write(path, std::to_string(inode) + " " + std::to_string(offset) + " " + std::to_string(fingerprint) + "\n");
  // Kept long ago: every rotated file was written to after it.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, path.c_str(), old, 0);
}

// Checks a message against the text of the file it came from.
void check(const bridge::AlarmEntry& e, const std::string& text, bool rotated) {
  if (e.end_offset > text.size() || e.start_offset >= e.end_offset) std::abort();
  std::string line = text.substr(e.start_offset, e.end_offset - e.start_offset);
  if (line.back() == '\n') {
    line.pop_back();
  } else if (!rotated || e.end_offset != text.size()) {
    std::abort();  // only a rotated file's last line goes without its line end
  }
  if (line != e.line) std::abort();
  const uint64_t before = static_cast<uint64_t>(
      std::count(text.begin(), text.begin() + static_cast<long>(e.start_offset), '\n'));
  // The number counts the lines before the kept offset too; a kept offset
  // inside a line starts a line of its own.
  if (e.seq != before + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ksptest::FuzzFolder folder("alarm_journal");
  const std::string alarms = folder.path() + "/ALARMS", kept = folder.path() + "/BRIDGE";
  const std::string journal = alarms + "/journal.log", position = kept + "/alarm_position";
  std::filesystem::remove_all(alarms);
  std::filesystem::remove_all(kept);
  std::filesystem::create_directories(alarms);
  std::filesystem::create_directories(kept);

  const int mode = size > 0 ? data[0] % 4 : 0;
  const uint8_t at = size > 1 ? data[1] : 0;
  const std::string text = size > 2 ? std::string(reinterpret_cast<const char*>(data) + 2, size - 2) : std::string();
  const uint64_t offset = text.empty() ? 0 : at * text.size() / 255;
  // The text of each file whose lines are checked, by the inode that names them.
  std::map<uint64_t, std::pair<std::string, bool>> known;
  switch (mode) {
    case 0:  // the journal, from a kept position inside it
      write(journal, text);
      known[inode_of(journal)] = {text, false};
      write_position(position, inode_of(journal), offset, bridge::journal_fingerprint(text));
      break;
    case 1: {  // the file being read was rotated and compressed while the bridge was away
      write_gzip(journal + ".1.gz", text);
      write(journal, "");
      const uint64_t gone = inode_of(journal) + 1000003;
      known[gone] = {text, true};
      write_position(position, gone, offset, bridge::journal_fingerprint(text));
      break;
    }
    case 2:  // compressed bytes as they come
      write(journal + ".2.gz", text);
      write(journal + ".1", "K\t1\n");
      write(journal, "");
      write_position(position, 1, offset, 1);
      break;
    default:  // the position file as it comes
      write(journal, "a\nb\nc\n");
      known[inode_of(journal)] = {"a\nb\nc\n", false};
      write(position, text);
      break;
  }

  bridge::AlarmFeed feed(journal, position, 16);
  std::string error;
  if (feed.start(&error) != 0) std::abort();
  uint64_t last_inode = 0, last_end = 0;
  int mid = 0;
  while (const bridge::AlarmEntry* e = feed.next_unsent()) {
    if (e->line.empty() || e->line.find('\n') != std::string::npos) std::abort();
    const auto k = known.find(e->inode);
    if (k != known.end()) check(*e, k->second.first, k->second.second);
    // In order within a file.
    if (e->inode == last_inode && e->start_offset < last_end) std::abort();
    last_inode = e->inode;
    last_end = e->end_offset;
    feed.mark_sent(++mid);
    feed.acknowledged(mid);  // may read more lines
    if (mid > 1 << 20) std::abort();
  }
  // Everything read was delivered, or dropped as the oldest of a backlog
  // beyond the queue's bound.
  if (feed.queued() != 0) std::abort();
  return 0;
}
