// Registry keys over the registry files, the server-key substitution and
// the change notification.
#include "dm/registry.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "dm/paths.h"
#include "platform/registry_file.h"
#include "write_filter.h"

// A key handle is a root index plus a path below that root. The seven predefined handles are the
// g_roots entries. dm_RegOpenKey and dm_RegCreateKey allocate every other handle with new, and
// dm_RegCloseKey frees it.
struct dm_regkey {
  int root;          // index into kRoots
  std::string path;  // key path below the root
  // Set only on the g_roots entries, so dm_RegCloseKey never deletes them.
  bool predefined;
};

namespace {

// Only HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE have a variable and a default file. Every other
// root has no file, so calls on it fail with ENOENT or EACCES.
struct RootInfo {
  const char* name;
  const char* env;      // variable naming its file, or nullptr
  const char* default_path;  // relative to $HOME when it starts with "~/"
};

// Entry i belongs to g_roots[i], and each handle's root field indexes this array, so the two
// orders must match.
const RootInfo kRoots[] = {
    {"HKEY_CLASSES_ROOT", nullptr, nullptr},
    {"HKEY_CURRENT_USER", "KSP_USER_REGISTRY", "~/.config/velmarquist/registry.reg"},
    {"HKEY_LOCAL_MACHINE", "KSP_REGISTRY", "/etc/velmarquist/registry.reg"},
    {"HKEY_USERS", nullptr, nullptr},
    {"HKEY_PERFORMANCE_DATA", nullptr, nullptr},
    {"HKEY_CURRENT_CONFIG", nullptr, nullptr},
    {"HKEY_DYN_DATA", nullptr, nullptr},
};

// The root handles start with empty paths, so a path joined to one of them is relative to the root
// itself.
dm_regkey g_roots[] = {{0, "", true}, {1, "", true}, {2, "", true}, {3, "", true},
                       {4, "", true}, {5, "", true}, {6, "", true}};

// Strips leading and trailing backslashes from b, then joins the two parts with one backslash. For
// example, join("Software", "\\Tools\\") gives "Software\\Tools", and join("", nullptr) gives "".
std::string join(const std::string& a, const char* b) {
  std::string tail = b ? b : "";
  while (!tail.empty() && tail[0] == '\\') tail.erase(0, 1);
  while (!tail.empty() && tail.back() == '\\') tail.pop_back();
  if (a.empty()) return tail;
  if (tail.empty()) return a;
  return a + "\\" + tail;
}

// Only null is rejected; any other pointer is taken as a key.
bool valid(dm_hkey k) { return k != nullptr; }

}  // namespace

dm_hkey const DM_HKEY_CLASSES_ROOT = &g_roots[0];
dm_hkey const DM_HKEY_CURRENT_USER = &g_roots[1];
dm_hkey const DM_HKEY_LOCAL_MACHINE = &g_roots[2];
dm_hkey const DM_HKEY_USERS = &g_roots[3];
dm_hkey const DM_HKEY_PERFORMANCE_DATA = &g_roots[4];
dm_hkey const DM_HKEY_CURRENT_CONFIG = &g_roots[5];
dm_hkey const DM_HKEY_DYN_DATA = &g_roots[6];

// A derived key yields its root's file. A non-empty environment variable wins; otherwise the
// default is used, with a leading "~/" replaced by $HOME. The result is empty when the root has no
// file or HOME is unset or empty.
std::string dm_RegFilePath(dm_hkey root) {
  if (!valid(root)) return "";
  const RootInfo& r = kRoots[root->root];
  if (!r.env) return "";
  const char* set = getenv(r.env);
  if (set && *set) return set;
  std::string d = r.default_path;
  if (d.compare(0, 2, "~/") == 0) {
    const char* home = getenv("HOME");
    if (!home || !*home) return "";
    // substr(1) keeps the slash, so with HOME=/home/u the default "~/a/b.reg" becomes
    // "/home/u/a/b.reg".
    d = std::string(home) + d.substr(1);
  }
  return d;
}

// Parses the root's file only to report a load error. A root without a file counts as fine and
// returns 0.
int dm_RegFileCheck(dm_hkey root) {
  if (!valid(root)) return EINVAL;
  const std::string file = dm_RegFilePath(root);
  if (file.empty()) return 0;
  dm::reg::File f;
  return dm::reg::load(file, kRoots[root->root].name, &f);
}

// Loads the file on each call. It succeeds only when the joined path is a key in that file, except
// that an empty path opens the root itself without a check. The access flags are ignored, and the
// caller must close the new handle.
int dm_RegOpenKey(dm_hkey root, const char* path, uint32_t, dm_hkey* out) {
  if (!valid(root) || !out) return EINVAL;
  std::string file = dm_RegFilePath(root);
  if (file.empty()) return ENOENT;
  std::string full = join(root->path, path);
  dm::reg::File f;
  if (int e = dm::reg::load(file, kRoots[root->root].name, &f)) return e;
  // Keys are stored under their path passed through dm::reg::lower, so every lookup lowers first.
  if (!full.empty() && !f.keys.count(dm::reg::lower(full))) return ENOENT;
  *out = new dm_regkey{root->root, full, false};
  return 0;
}

// First loads the file to learn whether the key exists, and writes through dm::reg::update only
// for a new key. disposition reports which case applied, and an empty path counts as existing.
static int create_key_raw(dm_hkey root, const char* path, dm_hkey* out, uint32_t* disposition) {
  if (!valid(root) || !out) return EINVAL;
  std::string file = dm_RegFilePath(root);
  if (file.empty()) return ENOENT;
  std::string full = join(root->path, path);
  dm::reg::File f;
  if (int e = dm::reg::load(file, kRoots[root->root].name, &f)) return e;
  bool exists = full.empty() || f.keys.count(dm::reg::lower(full));
  if (!exists) {
    int e = dm::reg::update(file, kRoots[root->root].name, [&](dm::reg::File& g) {
      dm::reg::Key& k = g.keys[dm::reg::lower(full)];
      // The stored path keeps the caller's spelling and is filled only when the entry is new.
      if (k.path.empty()) k.path = full;
      return 0;
    });
    if (e) return e;
  }
  if (disposition) *disposition = exists ? DM_REG_OPENED_EXISTING_KEY : DM_REG_CREATED_NEW_KEY;
  *out = new dm_regkey{root->root, full, false};
  return 0;
}

// Runs the creation inside dm::write_filter_call. The access flags and the security argument are
// ignored.
int dm_RegCreateKey(dm_hkey root, const char* path, uint32_t, const dm_security*, dm_hkey* out,
                    uint32_t* disposition) {
  return dm::write_filter_call([&] { return create_key_raw(root, path, out, disposition); });
}

// The size protocol works like this. A null size only reports the type, and then data must be null
// too. A null data pointer sets *size to the needed byte count. Otherwise *size is set to the need
// before the room check: a 6-byte value with *size 4 returns ERANGE and leaves *size at 6.
int dm_RegQueryValue(dm_hkey key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  if (!valid(key)) return EINVAL;
  std::string file = dm_RegFilePath(key);
  if (file.empty()) return ENOENT;
  dm::reg::File f;
  if (int e = dm::reg::load(file, kRoots[key->root].name, &f)) return e;
  auto k = f.keys.find(dm::reg::lower(key->path));
  if (k == f.keys.end()) return ENOENT;
  // A null name means the value named "".
  auto v = k->second.values.find(dm::reg::lower(name ? name : ""));
  if (v == k->second.values.end()) return ENOENT;
  if (type) *type = v->second.type;
  uint32_t need = static_cast<uint32_t>(v->second.data.size());
  if (!size) return data ? EINVAL : 0;
  uint32_t room = *size;
  *size = need;
  if (!data) return 0;
  if (room < need) return ERANGE;
  memcpy(data, v->second.data.data(), need);
  return 0;
}

// Copies size bytes of data. DM_REG_SZ is cut at its first NUL and one NUL is appended, so
// "ab\0cd" with size 5 is stored as 3 bytes. DM_REG_DWORD needs exactly 4 bytes, and any other
// type is stored as DM_REG_BINARY. A root without a file gives EACCES.
static int set_value_raw(dm_hkey key, const char* name, uint32_t type, const void* data, uint32_t size) {
  if (!valid(key) || (size && !data)) return EINVAL;
  std::string file = dm_RegFilePath(key);
  if (file.empty()) return EACCES;
  std::string value(static_cast<const char*>(data), size);
  if (type == DM_REG_SZ) {
    // Text values are stored up to their first NUL, and always carry one.
    size_t nul = value.find('\0');
    if (nul != std::string::npos) value.resize(nul);
    value += '\0';
  } else if (type == DM_REG_DWORD && size != 4) {
    return EINVAL;
  }
  std::string vname = name ? name : "";
  return dm::reg::update(file, kRoots[key->root].name, [&](dm::reg::File& f) {
    // Creates the key entry when it is missing, so setting a value also creates its key.
    dm::reg::Key& k = f.keys[dm::reg::lower(key->path)];
    if (k.path.empty()) k.path = key->path;
    dm::reg::Value& v = k.values[dm::reg::lower(vname)];
    v.name = vname;
    v.type = type == DM_REG_SZ || type == DM_REG_DWORD ? type : DM_REG_BINARY;
    v.data = value;
    return 0;
  });
}

int dm_RegSetValue(dm_hkey key, const char* name, uint32_t type, const void* data, uint32_t size) {
  return dm::write_filter_call([&] { return set_value_raw(key, name, type, data, size); });
}

// The callback returns 1 when the key or the value is missing and leaves found false. A zero
// result from update then maps to ENOENT.
int dm_RegDeleteValue(dm_hkey key, const char* name) {
  if (!valid(key)) return EINVAL;
  std::string file = dm_RegFilePath(key);
  if (file.empty()) return EACCES;
  bool found = false;
  int e = dm::reg::update(file, kRoots[key->root].name, [&](dm::reg::File& f) {
    auto k = f.keys.find(dm::reg::lower(key->path));
    if (k == f.keys.end()) return 1;
    found = k->second.values.erase(dm::reg::lower(name ? name : "")) > 0;
    return found ? 0 : 1;
  });
  return e ? e : (found ? 0 : ENOENT);
}

// index counts the values in the order of the key's values container. name must hold the name plus
// a NUL: "Port" needs *name_size of at least 5. Otherwise the call returns ERANGE with *name_size
// set to 4, before type or data are reported.
int dm_RegEnumValue(dm_hkey key, uint32_t index, char* name, uint32_t* name_size, uint32_t* type, void* data,
                    uint32_t* size) {
  if (!valid(key) || !name || !name_size) return EINVAL;
  std::string file = dm_RegFilePath(key);
  if (file.empty()) return ENOENT;
  dm::reg::File f;
  if (int e = dm::reg::load(file, kRoots[key->root].name, &f)) return e;
  auto k = f.keys.find(dm::reg::lower(key->path));
  // An index past the last value gives ENOENT, which ends an enumeration loop.
  if (k == f.keys.end() || index >= k->second.values.size()) return ENOENT;
  auto v = k->second.values.begin();
  std::advance(v, index);
  const dm::reg::Value& value = v->second;
  uint32_t name_room = *name_size;
  *name_size = static_cast<uint32_t>(value.name.size());
  if (name_room <= value.name.size()) return ERANGE;
  memcpy(name, value.name.c_str(), value.name.size() + 1);
  if (type) *type = value.type;
  if (size) {
    uint32_t room = *size;
    *size = static_cast<uint32_t>(value.data.size());
    if (data) {
      if (room < value.data.size()) return ERANGE;
      memcpy(data, value.data.data(), value.data.size());
    }
  }
  return 0;
}

// Closing a predefined root is a successful no-op.
int dm_RegCloseKey(dm_hkey key) {
  if (!valid(key)) return EINVAL;
  if (!key->predefined) delete key;
  return 0;
}

// A local name returns root itself rather than a new handle. Leading backslashes are dropped
// first, so "\\\\." and "" count as local, as does this computer's name compared after
// dm::reg::lower.
int dm_RegConnectRegistry(const char* machine, dm_hkey root, dm_hkey* out) {
  if (!out) return EINVAL;
  std::string m = machine ? machine : "";
  while (!m.empty() && m[0] == '\\') m.erase(0, 1);
  if (m.empty() || m == "." || dm::reg::lower(m) == dm::reg::lower(dm_GetComputerName())) {
    *out = root;
    return 0;
  }
  // A remote registry is not available here: as for an unreachable machine.
  return EHOSTUNREACH;
}

namespace {

// A query flag in access selects open plus query. Without it, the key is created with
// dm_GetOpenSecurity() and the value is written, with the type defaulting to DM_REG_SZ and the
// size to 0. Any key that was opened is closed before returning.
int access_path(dm_hkey root, const std::string& path, uint32_t access, const char* name, uint32_t* type,
                void* data, uint32_t* size) {
  dm_hkey key = nullptr;
  int e;
  if (access & DM_KEY_QUERY_VALUE) {
    e = dm_RegOpenKey(root, path.c_str(), access, &key);
    if (e == 0) e = dm_RegQueryValue(key, name, type, data, size);
  } else {
    e = dm_RegCreateKey(root, path.c_str(), access, dm_GetOpenSecurity(), &key, nullptr);
    if (e == 0) e = dm_RegSetValue(key, name, type ? *type : DM_REG_SZ, data, size ? *size : 0);
  }
  if (key) dm_RegCloseKey(key);
  return e;
}

}  // namespace

// A path ending in the server key name, in any case, is first tried with that ending replaced by
// dm_GetProductName(). A write goes only to the replaced path. A read falls back to the path as
// given when the replaced path fails.
int dm_RegAccess(dm_hkey root, const char* path, uint32_t access, const char* name, uint32_t* type,
                 void* data, uint32_t* size) {
  // Fails early when no open security can be had, returning errno, or ENOMEM when errno is 0.
  if (!dm_GetOpenSecurity()) return errno ? errno : ENOMEM;
  std::string p = path ? path : "";
  static const char kServerKey[] = "Kestrelpoint";
  const size_t n = sizeof kServerKey - 1;
  if (p.size() >= n && dm::reg::lower(p.substr(p.size() - n)) == dm::reg::lower(kServerKey)) {
    std::string substituted = p.substr(0, p.size() - n) + dm_GetProductName();
    if (!(access & DM_KEY_QUERY_VALUE))
      return access_path(root, substituted, access, name, type, data, size);
    // The first query may overwrite *size, for example with the needed length on ERANGE, so the
    // caller's room is restored before the fallback.
    uint32_t saved = size ? *size : 0;
    if (access_path(root, substituted, access, name, type, data, size) == 0) return 0;
    if (size) *size = saved;
  }
  return access_path(root, p, access, name, type, data, size);
}

// Reads from HKEY_LOCAL_MACHINE with one byte of the buffer kept spare, so buf[size] stays inside
// it. A missing, oversized or non-text value returns fallback, and a null fallback returns "".
std::string dm_RegGetText(const char* path, const char* name, const char* fallback) {
  char buf[1024];
  uint32_t size = sizeof buf - 1, type = 0;
  if (dm_RegAccess(DM_HKEY_LOCAL_MACHINE, path, DM_KEY_QUERY_VALUE, name, &type, buf, &size) != 0 ||
      type != DM_REG_SZ)
    return fallback ? fallback : "";
  buf[size] = 0;
  return buf;
}

int dm_RegPutText(dm_hkey root, const char* path, const char* name, const char* text) {
  std::string copy = text ? text : "";
  // The size counts the NUL: "abc" gives 4.
  uint32_t type = DM_REG_SZ, size = static_cast<uint32_t>(copy.size() + 1);
  return dm_RegAccess(root, path, DM_KEY_SET_VALUE, name, &type, copy.data(), &size);
}

// Returns a non-blocking inotify descriptor watching the folder of the root's file, or -1 with
// errno set. The folder comes from the last slash: "/a/b.reg" gives "/a", "/b.reg" gives "/", and
// "b.reg" gives ".".
int dm_RegNotifyOpen(dm_hkey root) {
  std::string file = dm_RegFilePath(root);
  if (file.empty()) {
    errno = ENOENT;
    return -1;
  }
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  // The file is replaced by rename, so the folder is watched.
  if (inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE) < 0) {
    // errno is saved across close so the caller sees the inotify_add_watch error.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Reads until the non-blocking descriptor has no more events. It returns 1 when any named event in
// the folder is not a lock or temporary file, whichever file it names.
int dm_RegNotifyConsume(int fd) {
  alignas(struct inotify_event) char buf[4096];
  int changed = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if (ev->len) {
        std::string name = ev->name;
        // Our own lock and temporary files are not changes.
        if (name.find(".lock") == std::string::npos && name.find(".tmp.") == std::string::npos) changed = 1;
      }
      // Each event is a header followed by len bytes of name, so this steps to the next event.
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  return changed;
}
