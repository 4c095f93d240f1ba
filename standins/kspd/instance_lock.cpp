#include "instance_lock.h"

#include <fcntl.h>
#include <pwd.h>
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

// An account as an operator knows it: its name, the number when it has none.
std::string account(uid_t uid) {
  const passwd* p = getpwuid(uid);
  return p ? std::string(p->pw_name) : std::to_string(uid);
}

// Whether the descriptor is still the file at `path` (a server that stopped
// may have removed it after this one opened it).
bool still_at(int fd, const std::string& path) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// The held descriptor of the lock file `name`, or -1 with `error`.
int lock_file(const std::string& name, std::string* error) {
  const std::string folder = name.substr(0, name.rfind('/'));
  if (dm_MakeFolders(folder.c_str()) != 0) {
    *error = "cannot make the folder " + folder + " for the instance lock: " + strerror(errno);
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
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "the instance lock " + name + " is not a regular file: remove it if no server runs";
      close(fd);
      return -1;
    }
    // A server that holds it is named as such, whoever owns the file.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      char pid[32] = {0};
      ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
      close(fd);
      if (e == EWOULDBLOCK)
        *error = "another kspd (pid " + std::string(n > 0 ? std::string(pid, strcspn(pid, "\n")) : "?") +
                 ", user " + account(st.st_uid) + ") serves instance " + instance_name() + ": it holds " + name;
      else
        *error = "cannot lock " + name + ": " + strerror(e);
      return -1;
    }
    // Another user's file could be held by that user at any time: refused.
    if (st.st_uid != geteuid()) {
      *error = "the instance lock " + name + " belongs to user " + account(st.st_uid) +
               ", not to the server's user " + account(geteuid()) + ": remove it if no server runs";
      close(fd);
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

}  // namespace

std::vector<std::string> instance_lock_paths() {
  const std::string file = "/kspd." + instance_name() + ".lock";
  const char* run = dm_GetFolder("KSP_RUN");
  std::vector<std::string> paths{std::string(run ? run : "/tmp") + file};
  const std::string in_root = std::string(dm_GetRootFolder()) + file;
  if (in_root != paths[0]) paths.push_back(in_root);
  return paths;
}

int InstanceLock::take(std::string* error) {
  release();
  for (const std::string& path : instance_lock_paths()) {
    const int fd = lock_file(path, error);
    if (fd < 0) {
      // The locks taken so far go again; what another server holds stays.
      release();
      return -1;
    }
    held_.push_back({path, fd});
  }
  return 0;
}

void InstanceLock::release() {
  for (const Held& h : held_) {
    if (still_at(h.fd, h.path)) unlink(h.path.c_str());
    close(h.fd);
  }
  held_.clear();
}

}  // namespace kspd
