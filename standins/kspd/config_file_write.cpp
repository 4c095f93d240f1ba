#include "config_file_write.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dm/paths.h"
#include "request_service.h"

namespace kspd {

namespace {

constexpr long kGenericWrite = 0x40000000;
constexpr long kGenericAll = 0x10000000;

// A whole decimal field (optionally negative); false otherwise.
bool number_field(const std::string& s, long* out) {
  if (s.empty() || s.size() > 11) return false;
  size_t k = s[0] == '-' ? 1 : 0;
  if (k == s.size() || s.find_first_not_of("0123456789", k) != std::string::npos) return false;
  *out = strtol(s.c_str(), nullptr, 10);
  return true;
}

// A leading variable name: one of the server's (KSP_, or its alias DM2_),
// or another variable set in the server's environment. Anything else is a
// folder of the configuration.
bool variable_name(const std::string& s) {
  if (s.empty() || !isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return s.compare(0, 4, "KSP_") == 0 || s.compare(0, 4, "DM2_") == 0 || getenv(s.c_str()) != nullptr;
}

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The path relative to the configuration folder, or false when it names
// a place outside it (before any link is looked at).
bool relative_to_config(const std::string& config_folder, std::string path, std::string* rel) {
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string root = real(config_folder);
  if (root.empty()) return false;
  std::string first = path.substr(0, path.find('/'));
  std::string rest = first.size() < path.size() ? path.substr(first.size() + 1) : "";
  if (variable_name(first)) {
    std::string base;
    if (first == "KSP_CURRENT_CONFIG" || first == "DM2_CURRENT_CONFIG") {
      base = root;
    } else {
      const char* f = dm_GetFolder(first.c_str());
      if (!f) return false;
      base = real(f);
      if (base.empty()) return false;
    }
    path = base + "/" + rest;
  }
  if (path.empty()) return false;
  if (path[0] != '/') {
    *rel = path;
    return true;
  }
  if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
  *rel = path.substr(root.size() + 1);
  return true;
}

int open_flags(int disposition) {
  switch (disposition) {
    case 1: return O_CREAT | O_EXCL;    // create new
    case 2: return O_CREAT | O_TRUNC;   // create always
    case 3: return 0;                   // open existing
    case 4: return O_CREAT;             // open always
    case 5: return O_TRUNC;             // truncate existing
    default: return -1;
  }
}

}  // namespace

bool parse_file_write(const char* text, size_t size, FileWrite* out) {
  std::string fields[9];
  size_t pos = 0;
  for (auto& f : fields) {
    const void* tab = memchr(text + pos, '\t', size - pos);
    if (!tab) return false;
    size_t end = static_cast<size_t>(static_cast<const char*>(tab) - text);
    f.assign(text + pos, end - pos);
    pos = end + 1;
  }
  if (fields[0].empty() || fields[0].find('\0') != std::string::npos) return false;
  long v[8];
  for (int i = 0; i < 8; ++i)
    if (!number_field(fields[i + 1], &v[i])) return false;
  FileWrite w;
  w.path = fields[0];
  w.length = v[0];
  w.offset = v[1];
  w.move_method = static_cast<int>(v[2]);
  w.access = v[3];
  w.disposition = static_cast<int>(v[6]);
  w.data = text + pos;
  if (w.length < 0 || static_cast<size_t>(w.length) != size - pos) return false;
  if (w.move_method < 0 || w.move_method > 2 || open_flags(w.disposition) < 0) return false;
  if (w.move_method != 2 && w.offset < 0) return false;
  *out = w;
  return true;
}

long write_config_file(const std::string& config_folder, const FileWrite& w, int* error) {
  if (!(w.access & (kGenericWrite | kGenericAll))) {
    *error = kErrAccessDenied;
    return -1;
  }
  std::string rel;
  if (!relative_to_config(config_folder, w.path, &rel)) {
    *error = kErrAccessDenied;
    return -1;
  }
  // Walk the components below the folder one by one: no "..", no link.
  int dir = open(config_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *error = kErrWriteFault;
    return -1;
  }
  std::string leaf;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      leaf = part;
      break;
    }
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    int next = part == ".." ? -1 : openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) {
      *error = part == ".." || errno == ENOTDIR || errno == ELOOP ? kErrAccessDenied : kErrNotFound;
      return -1;
    }
    dir = next;
  }
  if (leaf.empty() || leaf == "." || leaf == "..") {
    close(dir);
    *error = kErrAccessDenied;
    return -1;
  }
  // A file this write creates gets the group's mode whatever the umask:
  // creating is tried first, alone, so that it is known to have happened.
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | open_flags(w.disposition);
  const mode_t mode = dm_GetOpenSecurity()->file_mode;
  bool created = (flags & O_CREAT) != 0;
  int fd = openat(dir, leaf.c_str(), created ? (flags & ~O_TRUNC) | O_EXCL : flags, mode);
  if (fd < 0 && errno == EEXIST && !(flags & O_EXCL)) {
    created = false;
    fd = openat(dir, leaf.c_str(), flags & ~O_CREAT, mode);
  }
  int open_errno = errno;
  close(dir);
  if (fd >= 0 && created && fchmod(fd, mode) != 0) {
    open_errno = errno;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    *error = open_errno == ELOOP ? kErrAccessDenied : open_errno == ENOENT ? kErrNotFound : kErrWriteFault;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = kErrAccessDenied;
    return -1;
  }
  off_t offset = w.move_method == 2 ? st.st_size + w.offset : w.offset;
  if (offset < 0) {
    close(fd);
    *error = kErrBadRequest;
    return -1;
  }
  long done = 0;
  while (done < w.length) {
    ssize_t n = pwrite(fd, w.data + done, static_cast<size_t>(w.length - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      *error = kErrWriteFault;
      return -1;
    }
    done += n;
  }
  if (close(fd) != 0) {
    *error = kErrWriteFault;
    return -1;
  }
  return done;
}

}  // namespace kspd
