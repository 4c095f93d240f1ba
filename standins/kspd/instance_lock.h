// One server host per instance: a lock file in the run folder (0770, the
// service account's) and one in the root folder, held with flock for the
// life of the process and removed at a clean stop. The second one refuses a
// server of the same instance that was given another run folder: it would
// start scanners for the same device folders.
#pragma once
#include <string>
#include <vector>

namespace kspd {

// <run>/kspd.<instance>.lock and <root>/kspd.<instance>.lock, instance =
// KSP_INSTANCE (default 0); one path when both folders are the same.
std::vector<std::string> instance_lock_paths();

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }
  // Takes every lock of the instance. 0, or -1 with `error` saying who
  // holds one or why it failed (a lock file of another user, or not a
  // regular file, is refused); nothing stays held then.
  int take(std::string* error);
  // Removes the lock files and lets the locks go.
  void release();

 private:
  struct Held {
    std::string path;
    int fd;
  };
  std::vector<Held> held_;
};

}  // namespace kspd
