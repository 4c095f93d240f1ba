// Files and folders made with the open security modes (0660 / 0770)
// whatever the process's umask, so that every account of the group can
// write what another one created. What exists already keeps its mode.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "dm/paths.h"
#include "dm/platform.h"

int dm_OpenCreate(const char* path, int flags) {
  const mode_t mode = dm_GetOpenSecurity()->file_mode;
  flags &= ~(O_CREAT | O_EXCL);
  // Created here: the mode is set after the umask narrowed it. Found: it is
  // opened as it is. A file removed in between is created after all.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path, flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      // A file system without modes refuses; the file is usable all the same.
      (void)fchmod(fd, mode);
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  // A dangling link: open creates its target.
  return open(path, flags | O_CREAT, mode);
}

int dm_MakeFolder(const char* path) {
  const mode_t mode = dm_GetOpenSecurity()->dir_mode;
  if (mkdir(path, mode) == 0) {
    (void)chmod(path, mode);
    return 0;
  }
  return errno == EEXIST ? 0 : -1;
}
