// A small tmpfs mounted over a folder in a mount namespace of the test
// process alone, to make a disk fill up and free space again. Needs the
// right to mount (root); tests skip without it.
#pragma once
#include <string>

namespace ksptest {

class SmallDisk {
 public:
  ~SmallDisk();
  // Mounts `bytes` of tmpfs over `folder` (created if missing). false with
  // `why` when this process may not mount. Call before starting threads.
  bool mount(const std::string& folder, size_t bytes, std::string* why);
  // Takes every free byte; a later write fails with ENOSPC.
  void fill();
  // Gives the space back.
  void free_space();

 private:
  std::string folder_, filler_;
};

}  // namespace ksptest
