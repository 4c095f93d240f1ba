/*
 * Mounts a tmpfs of fixed size over a folder inside a mount namespace private to this process.
 * fill and free_space work through one filler file in that folder, so they need a successful mount
 * first.
 */
#include "small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace ksptest {

bool SmallDisk::mount(const std::string& folder, size_t bytes, std::string* why) {
  std::filesystem::create_directories(folder);
  // Unsharing needs the right to mount; without it the caller gets the reason and can skip.
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + strerror(errno);
    return false;
  }
  // Mounts made here stay in this process's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("private mounts: ") + strerror(errno);
    return false;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0770";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    *why = std::string("tmpfs: ") + strerror(errno);
    return false;
  }
  // These are set only on success, so after a failed mount the destructor leaves everything alone.
  folder_ = folder;
  filler_ = folder + "/.filler";
  return true;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files in the folder are still open.
  if (!folder_.empty()) umount2(folder_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(4096, 'f');
  // The loop writes 4096-byte blocks until one fails, then 2048, 1024 and so on down to 1, so even
  // the last few free bytes are taken.
  for (size_t n = block.size(); n > 0; n /= 2)
    while (write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
    }
  close(fd);
}

// Removing the filler gives all its bytes back; fill can be called again afterwards.
void SmallDisk::free_space() { unlink(filler_.c_str()); }

}  // namespace ksptest
