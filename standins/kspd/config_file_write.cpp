#include "config_file_write.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "dm/config.h"
#include "dm/kept_file.h"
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

// The bytes of `leaf` in the folder `dir` that the write starts from, as the
// disposition has it: none for a file it creates or truncates. 0, or the
// reply's error number: a link, FIFO or folder at the name is refused, a
// missing file that must exist is not found.
int current_content(int dir, const std::string& leaf, int disposition, std::string* out) {
  const int flags = open_flags(disposition);
  struct stat st;
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return kErrWriteFault;
    if (!(flags & O_CREAT)) return kErrNotFound;
    out->clear();
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return kErrAccessDenied;
  if (flags & O_EXCL) return kErrWriteFault;  // create new: it exists
  out->clear();
  if (flags & O_TRUNC) return 0;
  const int fd = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? kErrAccessDenied : kErrWriteFault;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kErrAccessDenied;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return kErrWriteFault;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

// Writes a driver configuration (byte 0 AutoEnable, then the device record)
// through the framework's configuration writer into the device folder that
// `through` (a /proc/self/fd path of the walked folder) names. 0 or -1.
int write_driver_configuration(const std::string& through, const std::string& content) {
  // The writer finds the driver by the folder's name: its real path, read
  // from the descriptor.
  char real_folder[PATH_MAX];
  const ssize_t n = readlink(through.c_str(), real_folder, sizeof real_folder - 1);
  if (n <= 0) return -1;
  real_folder[n] = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  const int record_size = static_cast<int>(content.size()) - 1;
  return dm_WriteConfig(nullptr, real_folder, record_size > 0 ? bytes + 1 : nullptr, record_size, nullptr, 0,
                        nullptr, bytes, nullptr, nullptr, nullptr);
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
  int depth = 0;  // folders below the configuration folder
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
    ++depth;
  }
  if (leaf.empty() || leaf == "." || leaf == "..") {
    close(dir);
    *error = kErrAccessDenied;
    return -1;
  }
  // The file is replaced whole, never written in place: its bytes with the
  // write applied go through the framework's kept-file writer (a temporary
  // file of its own, synced, renamed over the old one), so that a server
  // killed mid-write leaves the old file or the new. The folder is named
  // through the descriptor the walk opened, so no link met since is taken.
  std::string content;
  const int e = current_content(dir, leaf, w.disposition, &content);
  if (e != 0) {
    close(dir);
    *error = e;
    return -1;
  }
  const long offset = w.move_method == 2 ? static_cast<long>(content.size()) + w.offset : w.offset;
  if (offset < 0) {
    close(dir);
    *error = kErrBadRequest;
    return -1;
  }
  const size_t at = static_cast<size_t>(offset), length = static_cast<size_t>(w.length);
  if (content.size() < at + length) content.resize(at + length, '\0');
  memcpy(content.data() + at, w.data, length);

  const std::string through = "/proc/self/fd/" + std::to_string(dir);
  int rc;
  if (leaf == "config" && depth == 1 && !content.empty()) {
    // A device folder's driver configuration: the framework's writer keeps
    // every form of it that the folder keeps (config, config.xml) in step,
    // replaced together, and touches ../config once they are in place.
    rc = write_driver_configuration(through, content);
  } else {
    rc = dm_KeepFile((through + "/" + leaf).c_str(), content.data(), content.size());
  }
  close(dir);
  if (rc != 0) {
    *error = kErrWriteFault;
    return -1;
  }
  return w.length;
}

}  // namespace kspd
