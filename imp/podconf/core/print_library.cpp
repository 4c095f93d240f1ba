/*
 * Wraps one dlopen handle for the print library. Load tries candidate paths in order through
 * LoadFrom, which replaces the held handle only after a new dlopen succeeds. The two accessors
 * look up their routine with dlsym on every call.
 */
#include "print_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include "dm/paths.h"

namespace podconf {

PrintLibrary::~PrintLibrary() {
  if (handle_) dlclose(handle_);
}

bool PrintLibrary::LoadFrom(const std::string& path) {
  // A path containing a slash that cannot be read fails here; a bare name goes straight to
  // dlopen's own library search.
  if (access(path.c_str(), R_OK) != 0 && path.find('/') != std::string::npos) return false;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  if (handle_) dlclose(handle_);
  handle_ = h;
  path_ = path;
  return true;
}

bool PrintLibrary::Load(ServerLink* link, const std::string& server) {
  if (const char* bin = dm_GetFolder("KSP_BIN"); bin && LoadFrom(std::string(bin) + "/" + kPrintLibraryName))
    return true;
  if (link && !server.empty() && server != ".") {
    std::string bin = link->folder(server, "KSP_BIN");
    if (!bin.empty() && LoadFrom(bin + "/" + kPrintLibraryName)) return true;
  }
  return LoadFrom(kPrintLibraryName);
}

PrintConfigFn PrintLibrary::print_config() const {
  return handle_ ? reinterpret_cast<PrintConfigFn>(dlsym(handle_, "PrintConfig")) : nullptr;
}

PrintAllConfigFn PrintLibrary::print_all_config() const {
  return handle_ ? reinterpret_cast<PrintAllConfigFn>(dlsym(handle_, "PrintAllConfig")) : nullptr;
}

}  // namespace podconf
