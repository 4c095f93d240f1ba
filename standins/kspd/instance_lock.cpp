#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dm/paths.h"

namespace kspd {

int take_instance_lock(std::string* error) {
  const char* instance = getenv("KSP_INSTANCE");
  std::string name = std::string("/dev/shm/ksp.") + (instance && *instance ? instance : "0") + ".kspd.lock";
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, dm_GetOpenSecurity()->file_mode);
  if (fd < 0) {
    *error = "cannot open the instance lock " + name + ": " + strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    char pid[32] = {0};
    ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
    close(fd);
    if (e == EWOULDBLOCK)
      *error = "another kspd (pid " + std::string(n > 0 ? std::string(pid, strcspn(pid, "\n")) : "?") +
               ") serves instance " + (instance && *instance ? instance : "0");
    else
      *error = "cannot lock " + name + ": " + strerror(e);
    return -1;
  }
  // The holder's pid, for the message a second server prints.
  std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // The lock holds without the pid; only the message loses it.
  }
  return fd;
}

}  // namespace kspd
