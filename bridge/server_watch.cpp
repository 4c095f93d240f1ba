#include "server_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "dm/platform.h"
#include "dm/tables.h"

namespace bridge {

ServerWatch::~ServerWatch() {
  if (fd_ >= 0) close(fd_);
  if (folder_fd_ >= 0) close(folder_fd_);
}

int ServerWatch::start(std::string* error) {
  // The tables are files "ksp.<instance>.<name>" in the run folder.
  const std::string device = dm_ShmName("dm_device");
  if (device.empty()) {
    *error = std::string("no run folder: ") + strerror(errno);
    return -1;
  }
  folder_ = device.substr(0, device.rfind('/'));
  head_ = device.substr(folder_.size() + 1, device.size() - folder_.size() - 1 - strlen("dm_device"));
  folder_fd_ = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) {
    *error = "cannot open the run folder " + folder_ + ": " + strerror(errno);
    return -1;
  }
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0 || inotify_add_watch(fd_, folder_.c_str(),
                                   IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF |
                                       IN_MOVE_SELF) < 0) {
    *error = "cannot watch the run folder " + folder_ + ": " + strerror(errno);
    return -1;
  }
  return 0;
}

std::string ServerWatch::object(const std::string& name) const { return folder_ + "/" + head_ + name; }

ServerWatch::Changes ServerWatch::take() {
  Changes c;
  const std::string device = head_ + "dm_device";
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(fd_, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      // The run folder itself went (only once nothing holds it any more:
      // folder() tells it at once).
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) c.removed = true;
      if (e->len > 0) {
        if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) && device == e->name) c.removed = true;
        if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && strncmp(e->name, head_.c_str(), head_.size()) == 0)
          c.created = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return c;
}

ServerWatch::Folder ServerWatch::folder() {
  struct stat watched {}, now {};
  if (fstat(folder_fd_, &watched) != 0) return Folder::kReplaced;
  if (stat(folder_.c_str(), &now) != 0) {
    removed_shown_since_.reset();
    return Folder::kReplaced;
  }
  // A removed folder has no links, even while something still holds it:
  // the path shows a removed folder for good only through a mount of it.
  // While the folder is being removed, the path shows it without links for
  // a moment too (its links are gone before its name, and the removal's
  // own event wakes the watcher in between): only a look a while after the
  // first that still shows it decides.
  if (now.st_nlink == 0) {
    const auto t = std::chrono::steady_clock::now();
    if (!removed_shown_since_) removed_shown_since_ = t;
    return t - *removed_shown_since_ >= kPinnedAfter ? Folder::kPinned : Folder::kReplaced;
  }
  removed_shown_since_.reset();
  if (now.st_dev != watched.st_dev || now.st_ino != watched.st_ino) return Folder::kReplaced;
  // The same numbers, the watched folder removed: a new folder was given
  // the removed one's inode number.
  return watched.st_nlink == 0 ? Folder::kReplaced : Folder::kSame;
}

bool ServerWatch::tables_ready() const {
  // Read through the path: the folder may have been made anew meanwhile.
  std::ifstream in(object("dm_device"), std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TableHeader h;
  if (bytes.size() < sizeof h + 4) return false;
  memcpy(&h, bytes.data(), sizeof h);
  uint64_t stamp = 0;  // 0 while the server is still making its set
  memcpy(&stamp, bytes.data() + DM_SET_STAMP_OFFSET, sizeof stamp);
  if (h.magic != DM_TABLE_MAGIC || sizeof h + uint64_t{h.data_size} > bytes.size() || h.data_size < 4 || stamp == 0)
    return false;
  const char* data = bytes.data() + sizeof h;
  int32_t count = 0;
  memcpy(&count, data, 4);
  if (count < 0 || 4 + 790ULL * static_cast<uint64_t>(count) > h.data_size) return false;
  std::vector<std::string> prefixes;
  for (int i = 0; i < count; ++i) {
    DeviceRecord r;
    memcpy(&r, data + 4 + sizeof(DeviceRecord) * static_cast<size_t>(i), sizeof r);
    for (int k = 0; k < 5; ++k)
      if (r.TablePrefixes[2 * k]) prefixes.emplace_back(r.TablePrefixes + 2 * k, 2);
    const char* status = data + 4 + sizeof(DeviceRecord) * static_cast<size_t>(count) + 2 * static_cast<size_t>(i);
    if (status[0]) prefixes.emplace_back(status, 2);
  }
  struct stat st {};
  for (std::string p : prefixes) {
    for (char& ch : p) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    for (const char* suffix : {"", "_conf", "_event"})
      if (stat(object("dm_" + p + suffix).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

}  // namespace bridge
