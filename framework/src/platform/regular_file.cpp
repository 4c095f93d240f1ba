// Opening files that must be regular files (configuration, device lists,
// conversion laws): a FIFO, device or socket planted under such a name
// would block the open or the reads for good.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dm/platform.h"

int dm_OpenRegularFile(const char* path, int flags) {
  // A file that is created gets the open security modes (dm_OpenCreate).
  const int fd = (flags & O_CREAT) ? dm_OpenCreate(path, (flags & ~O_CREAT) | O_NONBLOCK | O_CLOEXEC)
                                   : open(path, flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  const bool stated = fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    int e = stated ? EINVAL : errno;
    close(fd);
    errno = e;
    return -1;
  }
  // Blocking again for the reads and writes that follow.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int dm_ReadRegularFile(const char* path, std::string* text) {
  text->clear();
  int fd = dm_OpenRegularFile(path, O_RDONLY);
  if (fd < 0) return -1;
  return dm_ReadToEnd(fd, text);
}

int dm_ReadToEnd(int fd, std::string* text) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}
