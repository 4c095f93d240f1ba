// Named file mappings as POSIX shared memory objects "/ksp.<instance>.<name>".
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
  const char* instance = getenv("KSP_INSTANCE");
  return std::string("/ksp.") + (instance && *instance ? instance : "0") + "." + name;
}

void* dm_ShmOpen(const char* name, size_t* length) {
  std::string shm = dm_ShmName(name);
  int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  // Another local user could have made the object before the server did
  // (the names are known): only objects of this process's own user or
  // root, writable by no one else, are trusted, as with mailslot senders.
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
  return p;
}

void* dm_ShmCreate(const char* name, size_t length) {
  std::string shm = dm_ShmName(name);
  // A fresh object: processes still mapping an old one keep theirs intact.
  shm_unlink(shm.c_str());
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, dm_GetOpenSecurity()->file_mode);
  if (fd < 0) return nullptr;
  fchmod(fd, dm_GetOpenSecurity()->file_mode);  // the umask must not narrow it
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    int e = errno;
    close(fd);
    shm_unlink(shm.c_str());
    errno = e;
    return nullptr;
  }
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  close(fd);
  if (p == MAP_FAILED) {
    errno = e;
    return nullptr;
  }
  return p;
}

int dm_ShmRemove(const char* name) { return shm_unlink(dm_ShmName(name).c_str()); }
