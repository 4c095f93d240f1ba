// DEVCAP.TXT as the server host and the client read it: either every entry
// keeps the file's limits or the report names the line.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ksp/devcap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<ksp::DevCapEntry> entries;
  std::string error;
  int rc = ksp::parse_devcap(text, "DEVCAP.TXT", &entries, &error);
  if (rc == -2) {
    // A refusal must yield a report that begins with "Can't Parse" and must leave the entry list
    // empty.
    if (error.rfind("Can't Parse", 0) != 0 || !entries.empty()) std::abort();
    return 0;
  }
  if (rc != 0) std::abort();
  for (const auto& e : entries) {
    // Each accepted entry has a device name of 1 to 8 characters and a device number from 1 to 99.
    if (e.device_name.empty() || e.device_name.size() > 8 || e.number < 1 || e.number > 99) std::abort();
    if (e.print_name.empty() || e.print_name.size() > 24) std::abort();
    if (e.ranges.empty() || e.ranges.size() > 6) std::abort();
    bool any = false;
    for (const auto& r : e.ranges) {
      if (r.prefix.empty()) continue;
      any = true;
      // A named prefix is one or two upper-case letters, with 1 to 62500 channels.
      if (r.prefix.size() > 2 || r.channels < 1 || r.channels > 62500) std::abort();
      for (char c : r.prefix)
        if (!isupper(static_cast<unsigned char>(c))) std::abort();
    }
    if (!any || e.folder_name().empty()) std::abort();
  }
  return 0;
}
