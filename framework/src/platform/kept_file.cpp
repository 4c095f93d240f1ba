// Whole-file replacement through a synced temporary file and a rename.
#include "dm/kept_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dm/paths.h"

namespace {

thread_local dm::KeepTogether* t_together = nullptr;

constexpr const char* kTempMark = ".tmp.";

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files of `name` left by writers that were killed: their
// process is gone.
void remove_dead_writers_temps(const std::string& folder, const std::string& name) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  const std::string prefix = name + kTempMark;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = e->d_name + prefix.size();
    char* end = nullptr;
    const long pid = strtol(digits, &end, 10);
    // "<pid>.<unique part>" (or only "<pid>" from earlier versions).
    if (end == digits || (*end != 0 && *end != '.') || pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int sync_folder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Some file systems cannot sync a folder: that is no failure of the write.
  const int rc = fsync(fd) != 0 && errno != EINVAL && errno != EROFS ? -1 : 0;
  const int e = errno;
  close(fd);
  errno = e;
  return rc;
}

// The temporary file written and synced; its name in *temp. With
// keep_owner it gets the owner and group of the file at `path`, or the
// stage fails with EPERM.
int stage(const char* path, const void* data, size_t n, std::string* temp, bool keep_owner = false) {
  const std::string p = path;
  const std::string folder = folder_of(p);
  remove_dead_writers_temps(folder, name_of(p));
  mode_t mode = dm_GetOpenSecurity()->file_mode;
  struct stat st;
  const bool replaces = lstat(path, &st) == 0 && S_ISREG(st.st_mode);
  if (replaces) mode = st.st_mode & 07777;
  // A name of its own for every writer, threads of one process included
  // (mkostemp creates it exclusively), the pid first so that the temporary
  // files of killed writers can be found.
  std::string name = p + kTempMark + std::to_string(getpid()) + ".XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  *temp = name;
  int e = 0;
  if (keep_owner && replaces && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
      fchown(fd, st.st_uid, st.st_gid) != 0)
    e = EPERM;
  // The mode as the umask would not have it (after the owner, which clears
  // the set-id bits).
  (void)fchmod(fd, mode);
  if (e == 0 && (!write_all(fd, data, n) || fsync(fd) != 0)) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    unlink(temp->c_str());
    errno = e;
    return -1;
  }
  return 0;
}

int commit_one(const std::string& temp, const std::string& path) {
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

}  // namespace

namespace {

int keep(const char* path, const void* data, size_t n, bool keep_owner) {
  if (!path || !*path || (n > 0 && !data)) {
    errno = EINVAL;
    return -1;
  }
  std::string temp;
  if (stage(path, data, n, &temp, keep_owner) != 0) return -1;
  if (t_together) {
    for (dm::KeepTogether::Staged& s : t_together->staged)
      if (s.path == path) {  // written anew: the newer temporary replaces the staged one
        unlink(s.temp.c_str());
        s.temp = temp;
        return 0;
      }
    t_together->staged.push_back({path, temp});
    return 0;
  }
  if (commit_one(temp, path) != 0) return -1;
  return sync_folder(folder_of(path));
}

}  // namespace

int dm_KeepFile(const char* path, const void* data, size_t n) { return keep(path, data, n, false); }

int dm_KeepOwnedFile(const char* path, const void* data, size_t n) { return keep(path, data, n, true); }

namespace dm {

std::string kept_content_path(const std::string& path) {
  if (t_together)
    for (const KeepTogether::Staged& s : t_together->staged)
      if (s.path == path) return s.temp;
  return path;
}

KeepTogether::KeepTogether() : outer_(t_together) { t_together = this; }

KeepTogether::~KeepTogether() {
  for (const Staged& s : staged) unlink(s.temp.c_str());
  t_together = outer_;
}

int KeepTogether::commit() {
  int rc = 0, e = 0;
  std::vector<std::string> folders;
  for (const Staged& s : staged) {
    if (rc == 0 && commit_one(s.temp, s.path) != 0) {
      rc = -1;
      e = errno;
      continue;
    }
    if (rc != 0) {
      unlink(s.temp.c_str());
      continue;
    }
    const std::string f = folder_of(s.path);
    bool seen = false;
    for (const std::string& g : folders) seen = seen || g == f;
    if (!seen) folders.push_back(f);
  }
  staged.clear();
  for (const std::string& f : folders)
    if (sync_folder(f) != 0 && rc == 0) {
      rc = -1;
      e = errno;
    }
  errno = e;
  return rc;
}

}  // namespace dm
