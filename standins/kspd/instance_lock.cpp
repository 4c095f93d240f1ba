#include "instance_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The held descriptor of the lock file `name`, or -1 with `error`;
// `serves` says what its holder serves ("instance 0", "the root folder /x").
int lock_file(const std::string& name, const std::string& serves, std::string* error) {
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
                 ", user " + account(st.st_uid) + ") serves " + serves + ": it holds " + name;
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

int own_run_folders(std::string* error) {
  const char* run = dm_GetFolder("KSP_RUN");
  const std::string folder = run ? run : "/tmp";
  for (const std::string& path : {folder, folder + "/mailslot", folder + "/pipe"}) {
    if (dm_MakeOwnFolder(path.c_str(), geteuid()) == 0) continue;
    const int e = errno;
    struct stat st {};
    lstat(path.c_str(), &st);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string remedy = "; give the server a run folder of its own (KSP_RUN), 0770 and its user's";
    if (e == ELOOP)
      *error = "refused: the run folder " + path + " is a link" + remedy;
    else if (e == ENOTDIR)
      *error = "refused: the run folder " + path + " is not a folder" + remedy;
    else if (e == EPERM)
      *error = "refused: the run folder " + path + " belongs to user " + std::to_string(st.st_uid) +
               ", not to the server's user " + std::to_string(geteuid()) + remedy;
    else if (e == EACCES)
      *error = "refused: the run folder " + path + " can be written by other accounts (mode " + mode + ")" + remedy;
    else
      *error = "cannot make the run folder " + path + ": " + strerror(e);
    return -1;
  }
  return 0;
}

std::vector<std::string> instance_lock_paths() {
  const char* run = dm_GetFolder("KSP_RUN");
  return {std::string(run ? run : "/tmp") + "/kspd." + instance_name() + ".lock",
          std::string(dm_GetRootFolder()) + "/kspd.lock"};
}

int InstanceLock::take(std::string* error) {
  release();
  const std::vector<std::string> paths = instance_lock_paths();
  const std::string serves[] = {"instance " + instance_name(), "the root folder " + std::string(dm_GetRootFolder())};
  for (size_t i = 0; i < paths.size(); ++i) {
    const int fd = lock_file(paths[i], serves[i], error);
    if (fd < 0) {
      // The locks taken so far go again; what another server holds stays.
      release();
      return -1;
    }
    held_.push_back({paths[i], fd});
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
