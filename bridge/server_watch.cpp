#include "server_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bridge {

namespace {
// POSIX shared memory objects live here on Linux.
constexpr const char* kShmFolder = "/dev/shm";
}  // namespace

ServerWatch::~ServerWatch() {
  if (fd_ >= 0) close(fd_);
}

int ServerWatch::start(std::string* error) {
  const char* instance = getenv("KSP_INSTANCE");
  name_ = std::string("ksp.") + (instance && *instance ? instance : "0") + ".dm_device";
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0 || inotify_add_watch(fd_, kShmFolder, IN_DELETE | IN_MOVED_FROM) < 0) {
    *error = std::string("cannot watch ") + kShmFolder + ": " + strerror(errno);
    return -1;
  }
  return 0;
}

bool ServerWatch::tables_removed() {
  bool removed = false;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(fd_, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len > 0 && name_ == e->name) removed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return removed;
}

}  // namespace bridge
