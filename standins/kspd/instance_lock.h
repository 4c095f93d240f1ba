// One server host per instance and per root folder: a lock file of the
// instance in the run folder (0770, the service account's) and one of the
// root folder, whatever the instance, held with flock for the life of the
// process and removed at a clean stop. The second one refuses a server on
// the same root under another instance or run folder: it would start
// scanners for the same device folders.
#pragma once
#include <string>
#include <vector>

namespace kspd {

// <run>/kspd.<instance>.lock and <root>/kspd.lock, instance = KSP_INSTANCE
// (default 0).
std::vector<std::string> instance_lock_paths();

// Makes the run folder and its mailslot/ and pipe/ folders when missing and
// holds each to be the server's own: a folder, not a link, of the server's
// user and not writable by others (another account could plant names or a
// listener of its own there). 0, or -1 with `error` naming the folder,
// what is wrong and the remedy.
int own_run_folders(std::string* error);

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
