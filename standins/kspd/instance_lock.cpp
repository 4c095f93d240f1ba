#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dm/paths.h"

namespace kspd {

namespace {

std::string instance_name() {
  const char* instance = getenv("KSP_INSTANCE");
  return instance && *instance ? instance : "0";
}

// Whether the descriptor is still the file at `path` (a server that stopped
// may have removed it after this one opened it).
bool still_at(int fd, const std::string& path) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

}  // namespace

std::string instance_lock_path() {
  const char* run = dm_GetFolder("KSP_RUN");
  return std::string(run ? run : "/tmp") + "/kspd." + instance_name() + ".lock";
}

int take_instance_lock(std::string* error) {
  const std::string name = instance_lock_path();
  const std::string folder = name.substr(0, name.rfind('/'));
  if (dm_MakeFolders(folder.c_str()) != 0) {
    *error = "cannot make the run folder " + folder + " for the instance lock: " + strerror(errno);
    return -1;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Never through a link, never a FIFO or device that would block.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, dm_GetOpenSecurity()->file_mode);
    if (fd < 0) {
      *error = "cannot open the instance lock " + name + ": " + strerror(errno);
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      *error = "the instance lock " + name +
               (S_ISREG(st.st_mode) ? " belongs to user " + std::to_string(st.st_uid) + ", not to the server's user " +
                                          std::to_string(geteuid())
                                    : " is not a regular file") +
               ": remove it if no server runs";
      close(fd);
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      char pid[32] = {0};
      ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
      close(fd);
      if (e == EWOULDBLOCK)
        *error = "another kspd (pid " + std::string(n > 0 ? std::string(pid, strcspn(pid, "\n")) : "?") +
                 ") serves instance " + instance_name();
      else
        *error = "cannot lock " + name + ": " + strerror(e);
      return -1;
    }
    if (!still_at(fd, name)) {
      close(fd);
      continue;
    }
    // The holder's pid, for the message a second server prints.
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      // The lock holds without the pid; only the message loses it.
    }
    return fd;
  }
  *error = "the instance lock " + name + " keeps being replaced";
  return -1;
}

void release_instance_lock(int fd) {
  if (fd < 0) return;
  const std::string name = instance_lock_path();
  if (still_at(fd, name)) unlink(name.c_str());
  close(fd);
}

}  // namespace kspd
