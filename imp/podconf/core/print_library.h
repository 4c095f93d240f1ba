// The print library "podconf.so", loaded by name at start-up: KSP_BIN of
// this machine, then the server's KSP_BIN as seen from here (for a named
// server), then the standard library search. Its two routines draw on a
// printer's painter, passed as the device context.
#pragma once
#include <cstdint>
#include <string>

#include "dm/chanrecord.h"
#include "imp/device_settings.h"
#include "ksp/request_client.h"
#include "server_link.h"

namespace podconf {

constexpr const char* kPrintLibraryName = "podconf.so";

extern "C" {
// Channels first..last (0, 0: all; -1, -1: the selection). >= 0 on success.
typedef int (*PrintConfigFn)(void* dc, const char* server, const ksp::DevCapRecord* devcap, int reserved, int first,
                             int last, const ImpDeviceSettings* settings, const ChanRecord* records);
// The whole configuration. >= 0 on success.
typedef int (*PrintAllConfigFn)(void* dc, const char* server, const ksp::DevCapRecord* devcap, uint8_t auto_enable,
                                uint8_t save_outputs, uint8_t save_by_tag, uint32_t save_rate,
                                const ImpDeviceSettings* settings, ChanRecord* const* records);
}

class PrintLibrary {
 public:
  PrintLibrary() = default;
  ~PrintLibrary();
  PrintLibrary(const PrintLibrary&) = delete;
  PrintLibrary& operator=(const PrintLibrary&) = delete;

  // Finds and loads the library; false when it is nowhere.
  bool Load(ServerLink* link, const std::string& server);
  // Loads the library at a path (tests, and Load itself).
  bool LoadFrom(const std::string& path);
  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }
  // The routines; nullptr when the library lacks them.
  PrintConfigFn print_config() const;
  PrintAllConfigFn print_all_config() const;

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace podconf
