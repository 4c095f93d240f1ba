// Embedded-platform detection and the write-filter wrapper.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "dm/paths.h"
#include "process_caches.h"
#include "write_filter.h"

extern char** environ;

namespace {

// Asked once per process (again after dm_ForgetProcessCaches).
std::mutex g_embedded_lock;
int g_embedded = -1;  // not asked yet

}  // namespace

bool dm_IsEmbeddedPlatform() {
  std::lock_guard<std::mutex> l(g_embedded_lock);
  if (g_embedded < 0) {
    const char* lib = getenv("KSP_EMBEDDED_SDK");
    // The library stays loaded for the life of the process.
    g_embedded = dlopen(lib && *lib ? lib : "libxpacsdk.so", RTLD_NOW | RTLD_GLOBAL) != nullptr;
  }
  return g_embedded == 1;
}

int dm_GetPlatformId() { return 2; }

namespace dm {
namespace {

std::mutex g_filter_lock;
bool g_filter_disabled = false;
bool g_marker_checked = false;

// Runs "<ewfmgr> c: <args...>" and waits; 0 or the error that kept it from
// starting.
int run_filter_tool(const char* a1, const char* a2) {
  const char* tool = getenv("KSP_EWFMGR");
  if (!tool || !*tool) tool = "ewfmgr";
  const char* argv[] = {tool, "c:", a1, a2, nullptr};
  pid_t pid;
  int e = posix_spawnp(&pid, tool, nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (e) return e;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The volatile marker key SOFTWARE\EWF: a file on a folder that the
// machine clears at start (KSP_VOLATILE, default /run/velmarquist).
// Returns 1 when this call created it (first write since start).
int create_marker() {
  const char* dir = getenv("KSP_VOLATILE");
  std::string folder = dir && *dir ? dir : "/run/velmarquist";
  dm_MakeFolders(folder.c_str());
  std::string path = folder + "/EWF";
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  return 0;
}

}  // namespace

int write_filter_before() {
  if (!dm_IsEmbeddedPlatform()) return 0;
  std::lock_guard<std::mutex> lock(g_filter_lock);
  if (g_marker_checked) return 0;
  g_marker_checked = true;
  if (create_marker()) {
    if (int e = run_filter_tool("-commitanddisable", "-live")) return e;
    g_filter_disabled = true;
  }
  return 0;
}

int write_filter_after(int result) {
  if (!dm_IsEmbeddedPlatform()) return result;
  std::lock_guard<std::mutex> lock(g_filter_lock);
  if (!g_filter_disabled) return result;
  g_filter_disabled = false;
  if (int e = run_filter_tool("-enable", nullptr)) return e;
  return result;
}

void forget_platform() {
  {
    std::lock_guard<std::mutex> l(g_embedded_lock);
    g_embedded = -1;
  }
  std::lock_guard<std::mutex> lock(g_filter_lock);
  g_filter_disabled = false;
  g_marker_checked = false;
}

}  // namespace dm
