// Tells when the server removes its tables (it stopped, or it restarts and
// makes them anew): the bridge's mappings then show tables nobody writes
// any more, so it ends and its service manager starts it again against the
// new ones. Watched with inotify on the shared-memory folder.
#pragma once
#include <string>

namespace bridge {

class ServerWatch {
 public:
  ~ServerWatch();
  // 0, or -1 with the reason in `error`.
  int start(std::string* error);
  int fd() const { return fd_; }
  // Drains the events; true when the device table was removed.
  bool tables_removed();

 private:
  int fd_ = -1;
  std::string name_;  // "ksp.<instance>.dm_device"
};

}  // namespace bridge
