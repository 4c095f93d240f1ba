// Named file mappings as files "<run>/ksp.<instance>.<name>" in the run
// folder. Only the server's account (and its group) may make files there,
// so no other local account can take a table's name before the server or
// plant an object under it; the installed service's run folder is a tmpfs.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "dm/paths.h"
#include "dm/platform.h"

std::string dm_ShmName(const char* name) {
  const char* run = dm_GetFolder("KSP_RUN");
  if (!run) return std::string();
  const char* instance = getenv("KSP_INSTANCE");
  return std::string(run) + "/ksp." + (instance && *instance ? instance : "0") + "." + name;
}

void* dm_ShmOpen(const char* name, size_t* length, dm_ShmId* id) {
  const std::string path = dm_ShmName(name);
  if (path.empty()) return nullptr;
  // Never through a link; a FIFO must not block the open.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  // Only objects of this process's own user or root, writable by no one
  // else, are trusted, as with mailslot senders.
  if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH)) {
    close(fd);
    errno = EPERM;
    return nullptr;
  }
  if (st.st_size <= 0) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  close(fd);
  if (p == MAP_FAILED) {
    errno = e;
    return nullptr;
  }
  if (length) *length = static_cast<size_t>(st.st_size);
  if (id) *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return p;
}

int dm_ShmIdentity(const char* name, dm_ShmId* id) {
  const std::string path = dm_ShmName(name);
  if (path.empty()) return -1;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return 0;
}

void* dm_ShmCreate(const char* name, size_t length) {
  const std::string path = dm_ShmName(name);
  if (path.empty()) return nullptr;
  const std::string folder = path.substr(0, path.rfind('/'));
  if (dm_MakeFolders(folder.c_str()) != 0) return nullptr;
  // A fresh object: processes still mapping an old one keep theirs intact.
  unlink(path.c_str());
  const mode_t mode = dm_GetOpenSecurity()->file_mode;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return nullptr;
  (void)fchmod(fd, mode);  // the umask must not narrow it
  // Every block is allocated now: a mapping of a sparse file would fault
  // (SIGBUS) on its first write to a page when the file system is full.
  if (int e = posix_fallocate(fd, 0, static_cast<off_t>(length)); e != 0) {
    close(fd);
    unlink(path.c_str());
    errno = e;
    return nullptr;
  }
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  close(fd);
  if (p == MAP_FAILED) {
    unlink(path.c_str());
    errno = e;
    return nullptr;
  }
  return p;
}

int dm_ShmRemove(const char* name) {
  const std::string path = dm_ShmName(name);
  if (path.empty()) return -1;
  return unlink(path.c_str());
}
