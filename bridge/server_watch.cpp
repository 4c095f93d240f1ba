#include "server_watch.h"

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

namespace {

bool not_older(const struct stat& a, const struct stat& b) {
  return a.st_ctim.tv_sec > b.st_ctim.tv_sec ||
         (a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec >= b.st_ctim.tv_nsec);
}

}  // namespace

ServerWatch::~ServerWatch() {
  if (fd_ >= 0) close(fd_);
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
      // The run folder itself went (the service manager removes it when
      // the server stops): nothing in a new one would be seen here.
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) c.folder_gone = c.removed = true;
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

bool ServerWatch::tables_ready() const {
  struct stat device {}, other {};
  if (stat(object("dm_device").c_str(), &device) != 0) return false;
  if (stat(object("dm_datproc").c_str(), &other) != 0 || !not_older(other, device)) return false;
  std::ifstream in(object("dm_device"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TableHeader h;
  if (bytes.size() < sizeof h + 4) return false;
  memcpy(&h, bytes.data(), sizeof h);
  if (h.magic != DM_TABLE_MAGIC || sizeof h + uint64_t{h.data_size} > bytes.size() || h.data_size < 4) return false;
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
  for (std::string p : prefixes) {
    for (char& ch : p) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (stat(object("dm_" + p + "_event").c_str(), &other) != 0 || !not_older(other, device)) return false;
  }
  return true;
}

}  // namespace bridge
