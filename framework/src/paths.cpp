// Product name, root folder, environment variables and folders.
#include "dm/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dm/platform.h"
#include "dm/registry.h"
#include "dm/text.h"
#include "process_caches.h"

namespace {

constexpr size_t kNameMax = 31;     // product name
constexpr size_t kRootMax = 259;    // root folder and registry-read folders
constexpr size_t kEnvMax = 256;     // default folder results
constexpr size_t kEnvNameMax = 249;

const char* const kServerKey = "SOFTWARE\\Velmarquist\\Kestrelpoint";

bool iequals_prefix(const char* s, const char* prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

// Reads a text value into buf (cut to cap characters); true when found.
// A read makes nothing: a missing key is no value.
bool read_text(dm_hkey root, const char* path, const char* name, char* buf, size_t cap) {
  // The query writes into a fixed 1024-byte buffer, and size comes back as the number of bytes the
  // value filled.
  std::string raw(1024, '\0');
  uint32_t size = static_cast<uint32_t>(raw.size()), type = 0;
  dm_hkey key = nullptr;
  int e = dm_RegOpenKey(root, path, DM_KEY_QUERY_VALUE, &key);
  if (e == 0) e = dm_RegQueryValue(key, name, &type, raw.data(), &size);
  if (key) dm_RegCloseKey(key);
  // On any failure, or a value that is not a string, buf is left untouched and the caller's
  // fallback applies.
  if (e || type != DM_REG_SZ) return false;
  raw.resize(size);
  // strnlen stops at the stored terminator; cap 31 turns a 40-character name into its first 31
  // characters, so buf must hold cap + 1.
  size_t len = strnlen(raw.c_str(), raw.size());
  if (len > cap) len = cap;  // an over-long value is cut to the limit
  memcpy(buf, raw.data(), len);
  buf[len] = 0;
  return true;
}

// The product name and root folder are read once per process from the
// registry; dm_ForgetProcessCaches makes the next call read them again.
// The root folder's registry key is named after the product, so each has
// a lock of its own.
struct KnownName {
  std::mutex lock;
  bool known = false;
};
KnownName g_product_known, g_root_known;
// One byte more than each limit for the terminator that read_text and snprintf write.
char g_product[kNameMax + 1];
char g_root[kRootMax + 1];

void read_product_name() {
  const char* fallback = dm_IsEmbeddedPlatform() ? "Quorvel" : "Kestrelpoint";
  g_product[0] = 0;
  // The company key is asked first and the server key only when that read fails; an empty value
  // found in the first key still ends on the fallback below.
  if (!read_text(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmarquist", "ProductName", g_product, kNameMax))
    read_text(DM_HKEY_LOCAL_MACHINE, kServerKey, "ProductName", g_product, kNameMax);
  if (!g_product[0]) snprintf(g_product, sizeof g_product, "%s", fallback);
}

// The product name as the default folders spell it.
std::string product_folder_name() {
  std::string product = dm_GetProductName();
  // "Kestrelpoint" becomes "kestrelpoint", giving /var/lib/kestrelpoint as the default root.
  for (char& c : product) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return product;
}

void read_root_folder() {
  // The default is written first, so any failed or rejected registry read leaves it in place.
  snprintf(g_root, sizeof g_root, "/var/lib/%s", product_folder_name().c_str());
  char buf[1024];
  // One byte is held back so that buf[size] below is always inside the buffer.
  uint32_t size = sizeof buf - 1, type = 0;
  if (dm_RegAccess(DM_HKEY_LOCAL_MACHINE, kServerKey, DM_KEY_QUERY_VALUE, "Root:", &type, buf, &size) == 0 &&
      type == DM_REG_SZ) {
    buf[size] = 0;
    size_t len = strlen(buf);
    while (len > 1 && buf[len - 1] == '/') buf[--len] = 0;
    // len + 1 copies the terminator as well.
    if (len > 0 && len <= kRootMax) memcpy(g_root, buf, len + 1);
    // A longer value cannot be a root folder: the default stays.
  }
}

// read runs under k's lock only while known is false, so concurrent first callers read the
// registry once; the static buffer is returned either way.
const char* known(KnownName* k, void (*read)(), const char* text) {
  std::lock_guard<std::mutex> l(k->lock);
  if (!k->known) {
    read();
    k->known = true;
  }
  return text;
}

}  // namespace

namespace dm::paths {

void forget() {
  // Only the flags are cleared; the buffers keep their old text until the next call reads again.
  for (KnownName* k : {&g_root_known, &g_product_known}) {
    std::lock_guard<std::mutex> l(k->lock);
    k->known = false;
  }
}

}  // namespace dm::paths

const char* dm_GetProductName() { return known(&g_product_known, read_product_name, g_product); }

const char* dm_GetRootFolder() { return known(&g_root_known, read_root_folder, g_root); }

namespace {

dm_hkey root_by_name(const std::string& n) {
  static const struct {
    const char* name;
    dm_hkey const* key;
  } kNames[] = {{"ClassesRoot", &DM_HKEY_CLASSES_ROOT},   {"CurrentUser", &DM_HKEY_CURRENT_USER},
                {"LocalMachine", &DM_HKEY_LOCAL_MACHINE}, {"Users", &DM_HKEY_USERS},
                {"PerformanceData", &DM_HKEY_PERFORMANCE_DATA}, {"CurrentConfig", &DM_HKEY_CURRENT_CONFIG},
                {"DynData", &DM_HKEY_DYN_DATA}};
  // Names match without regard to case; an unknown root gives nullptr, which makes the value a
  // literal one.
  for (const auto& r : kNames)
    if (strcasecmp(n.c_str(), r.name) == 0) return *r.key;
  return nullptr;
}

// %\Root\key path\value% read from the registry; true with the text.
bool indirect(const char* value, std::string* out) {
  size_t len = strlen(value);
  // Trace "%\LocalMachine\SOFTWARE\X\Data%": inner is "\LocalMachine\SOFTWARE\X\Data", root_end is
  // 13, root is LocalMachine, path is SOFTWARE\X and the value name is Data.
  if (len < 2 || value[0] != '%' || value[len - 1] != '%') return false;
  std::string inner(value + 1, len - 2);
  if (inner.empty() || inner[0] != '\\') return false;
  size_t root_end = inner.find('\\', 1);
  if (root_end == std::string::npos) return false;
  dm_hkey root = root_by_name(inner.substr(1, root_end - 1));
  if (!root) return false;
  size_t last = inner.rfind('\\');
  // "%\LocalMachine\Data%" has no key path between root and name and is refused.
  if (last <= root_end) return false;
  std::string path = inner.substr(root_end + 1, last - root_end - 1);
  std::string name = inner.substr(last + 1);
  char buf[1024];
  uint32_t size = sizeof buf - 1, type = 0;
  if (dm_RegAccess(root, path.c_str(), DM_KEY_QUERY_VALUE, name.c_str(), &type, buf, &size) != 0) return false;
  buf[size] = 0;
  std::string text(buf, strnlen(buf, size));
  // A longer text is cut to 259 characters, like a root folder.
  if (text.size() > kRootMax) text.resize(kRootMax);
  *out = text;
  return true;
}

// Per-thread buffers: a returned pointer stays valid until the same thread calls the same function
// again.
thread_local char t_env_buf[1024];
thread_local char t_folder_buf[1024];

}  // namespace

const char* dm_GetEnv(const char* name) {
  // NULL and names longer than 249 characters fail with EINVAL.
  if (!name || strlen(name) > kEnvNameMax) {
    errno = EINVAL;
    return nullptr;
  }
  std::string var = name;
  // "DM2_RUN" reads KSP_RUN; the rest of the name keeps its case.
  if (iequals_prefix(name, "DM2_")) var = "KSP_" + var.substr(4);
  const char* value = getenv(var.c_str());
  std::string result;
#ifdef KSP_DEFAULT_BIN
  if (!value && strcasecmp(var.c_str(), "KSP_BIN") == 0) value = KSP_DEFAULT_BIN;
#endif
  // Only an unset KSP_RUN under the default root gets /run/<product>; a custom root falls through
  // to the root-based default below.
  if (!value && strcasecmp(var.c_str(), "KSP_RUN") == 0 &&
      strcmp(dm_GetRootFolder(), ("/var/lib/" + product_folder_name()).c_str()) == 0) {
    // The installed service's layout (the default root): sockets and locks
    // in the run folder its unit gives it, so that every tool finds them.
    result = "/run/" + product_folder_name();
  } else if (!value) {
    // An unset variable becomes a folder under the root: KSP_data gives <root>/DATA.
    std::string tail = iequals_prefix(var.c_str(), "KSP_") ? var.substr(4) : var;
    for (char& c : tail) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    result = std::string(dm_GetRootFolder()) + "/" + tail;
    if (result.size() > kEnvMax) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
  } else if (!indirect(value, &result)) {
    result = value;
  }
  // The same 1024-byte bound applies to literal and registry values.
  if (result.size() >= sizeof t_env_buf) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  memcpy(t_env_buf, result.c_str(), result.size() + 1);
  return t_env_buf;
}

int dm_MakeFolders(const char* path) {
  std::string p = path;
  if (p.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Each prefix ending before a slash is made, then the whole path: "/a/b" makes "/a" and "/a/b";
  // i starts at 1, so "/" itself is never made.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (dm_MakeFolder(part.c_str()) != 0) return -1;
  }
  struct stat st;
  // dm_MakeFolder reports success for any existing name, so a plain file in the way is caught
  // here.
  if (stat(p.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

int dm_CheckOwnFolder(const char* path, unsigned owner) {
  struct stat st;
  // lstat refuses a link to a folder rather than following it.
  if (lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (st.st_mode & S_IWOTH) {
    errno = EACCES;
    return -1;
  }
  if (st.st_uid != owner) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

int dm_CheckRootFolderAccount(char* account, size_t size) {
  struct stat st;
  // Succeeds with nothing written when not running as root, when the root folder cannot be
  // stat'ed, or when root owns it.
  if (geteuid() != 0 || stat(dm_GetRootFolder(), &st) != 0 || st.st_uid == 0) return 0;
  struct passwd pw, *found = nullptr;
  char buf[1024];
  // A uid with no account entry is written as its number; snprintf cuts the text to size.
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found)
    snprintf(account, size, "%s", found->pw_name);
  else
    snprintf(account, size, "%u", static_cast<unsigned>(st.st_uid));
  // A root folder owned by another account fails with EPERM and that account named in account.
  errno = EPERM;
  return -1;
}

int dm_MakeOwnFolder(const char* path, unsigned owner) {
  struct stat st;
  // Any lstat failure, not only a missing path, leads to a make; the checks then run on what
  // exists.
  if (lstat(path, &st) != 0 && dm_MakeFolders(path) != 0) return -1;
  return dm_CheckOwnFolder(path, owner);
}

namespace {

bool writable(const std::string& folder) { return access(folder.c_str(), W_OK | X_OK) == 0; }

}  // namespace

const char* dm_GetFolder(const char* name) {
  const char* env = dm_GetEnv(name);
  if (!env) return nullptr;
  // The prefix is cut only for the match and the last folder level: "KSP_EXPORTED_DATA" gives
  // EXPORTED_DATA.
  std::string key = iequals_prefix(name, "DM2_") || iequals_prefix(name, "KSP_") ? name + 4 : name;
  // Folders other than these three are returned as configured, neither made nor checked.
  if (strcasecmp(key.c_str(), "REPLAY_OPTIONS") != 0 && strcasecmp(key.c_str(), "EXPORTED_DATA") != 0 &&
      strcasecmp(key.c_str(), "EXPORTED_IMAGES") != 0) {
    memcpy(t_folder_buf, env, strlen(env) + 1);
    return t_folder_buf;
  }
  std::string path = env;
  memcpy(t_folder_buf, path.c_str(), path.size() + 1);
  // The make's result is ignored: writable decides whether this folder is used.
  dm_MakeFolders(path.c_str());
  if (writable(path)) return t_folder_buf;
  // No terminal-server sessions here: the user's own data folder instead.
  const char* data_home = getenv("XDG_DATA_HOME");
  std::string base;
  if (data_home && *data_home) {
    base = data_home;
  } else if (const char* home = getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    // Without a data home the unwritable folder is returned all the same.
    return t_folder_buf;
  }
  std::string result = base;
  // HOME=/home/u gives /home/u/.local/share/Velmarquist/<product>/EXPORTED_DATA, each level made
  // only when it is not writable.
  for (const std::string& level : {std::string("Velmarquist"), std::string(dm_GetProductName()), key}) {
    result += "/" + level;
    if (!writable(result)) dm_MakeFolders(result.c_str());
  }
  // A result too long for the buffer leaves the configured folder in it.
  if (result.size() >= sizeof t_folder_buf) return t_folder_buf;
  memcpy(t_folder_buf, result.c_str(), result.size() + 1);
  return t_folder_buf;
}

const dm_security* dm_GetOpenSecurity() {
  // One static object shared by every caller, created on first use.
  static const dm_security sa{0660, 0770};
  return &sa;
}

const char* dm_GetComputerName() {
  static char name[16];
  static std::once_flag once;
  // Asked once per process, and not again after dm_ForgetProcessCaches.
  std::call_once(once, [] {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    // The host name is cut to 15 characters; a failed lookup gives an empty name.
    snprintf(name, sizeof name, "%.15s", host);
  });
  return name;
}

const char* dm_GetUserName() {
  // Per thread and looked up again on each call, falling back to the numeric effective uid.
  thread_local char name[260];
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found)
    snprintf(name, sizeof name, "%s", found->pw_name);
  else
    snprintf(name, sizeof name, "%u", static_cast<unsigned>(geteuid()));
  return name;
}
