// A server link for a machine whose server host is not answering: the
// device comes from the server's own DEVCAP.TXT (the request client's
// fallback), folders from this machine's environment, and every request
// fails as a refused connection. The program's start-up, document and views
// run on it against real files.
#pragma once
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "dm/paths.h"
#include "ksp/devcap.h"
#include "server_link.h"

namespace ksptest {

// Answers name and folder questions on this machine, serves device lookups from the DEVCAP.TXT in
// the server's KSP_CURRENT_CONFIG folder, and fails status, control, enable, disable and write
// requests with -1 and errno ECONNREFUSED.
class DevcapFileLink : public podconf::ServerLink {
 public:
  ksp::ServerKind kind(const std::string& s) override {
    // A case-insensitive "PROVIDER=" prefix, or a colon as the second character as in "C:\data",
    // selects a data store; everything else, the empty string included, is a named pipe. The size
    // check keeps s[1] inside the string.
    if (strncasecmp(s.c_str(), "PROVIDER=", 9) == 0 || (s.size() > 1 && s[1] == ':')) return ksp::ServerKind::data_store;
    return ksp::ServerKind::named_pipe;
  }
  bool is_local(const std::string& s) override {
    // The empty string, "." and the computer name in any letter case all count as local.
    return s.empty() || s == "." || strcasecmp(s.c_str(), dm_GetComputerName()) == 0;
  }
  std::string default_server() override { return dm_GetComputerName(); }
  std::string display_name(const std::string& s) override { return s; }
  std::string folder(const std::string&, const std::string& variable) override {
    const char* f = dm_GetFolder(variable.c_str());
    // An unknown variable gives an empty string, so the DEVCAP.TXT path below then starts at "/".
    return f ? f : "";
  }
  std::string error_text(const std::string&, int e) override { return "Unknown Error!\r\n\r\n" + std::to_string(e); }
  int lookup_device(const std::string& server, const std::string& id, ksp::DevCapRecord* out,
                    std::string* parse_error) override {
    std::vector<ksp::DevCapEntry> entries;
    // The file is read again on each call, and a nonzero read result is passed on unchanged before
    // any entry is looked at.
    int r = ksp::read_devcap(folder(server, "KSP_CURRENT_CONFIG") + "/DEVCAP.TXT", &entries, parse_error);
    if (r != 0) return r;
    for (const auto& e : entries) {
      // The own name joins the device name and number with a comma, so an entry "IMP" numbered 1
      // matches the id "imp,1" as well as its print name; both comparisons ignore case, and the
      // first matching entry wins.
      std::string own = e.device_name + "," + std::to_string(e.number);
      if (strcasecmp(e.print_name.c_str(), id.c_str()) != 0 && strcasecmp(own.c_str(), id.c_str()) != 0) continue;
      *out = ksp::DevCapRecord{};
      // Zeroing the record first leaves every copied text terminated: the device name takes at
      // most 9 lowercased bytes, and the print and folder names their size less one.
      for (size_t i = 0; i < e.device_name.size() && i < 9; ++i) out->device_name[i] = static_cast<char>(tolower(e.device_name[i]));
      out->device_number = static_cast<int16_t>(e.number);
      strncpy(out->print_name, e.print_name.c_str(), sizeof out->print_name - 1);
      strncpy(out->folder_name, e.folder_name().c_str(), sizeof out->folder_name - 1);
      // At most 6 ranges are copied, each prefix up to 2 bytes with no terminator, each channel
      // count narrowed to 16 bits.
      for (size_t i = 0; i < e.ranges.size() && i < 6; ++i) {
        memcpy(out->ranges[i].prefix, e.ranges[i].prefix.c_str(), std::min<size_t>(2, e.ranges[i].prefix.size()));
        out->ranges[i].count = static_cast<uint16_t>(e.ranges[i].channels);
      }
      return 1;
    }
    return 0;
  }
  int query_status(const std::string&, const std::string&, ksp::DeviceStatusRecord*) override { return refused(); }
  int control(const std::string&, const std::string&, char, const std::function<bool()>&) override { return refused(); }
  int enable(const std::string&, const std::string&) override { return refused(); }
  int disable(const std::string&, const std::string&) override { return refused(); }
  int write_file(const std::string&, const std::string&, const void*, size_t, long) override { return refused(); }
  // There is nothing to release, as no connection is ever opened.
  void close(const std::string&) override {}

 private:
  // errno is set before the -1 so a caller that reports errno sees a refused connection.
  static int refused() {
    errno = ECONNREFUSED;
    return -1;
  }
};

}  // namespace ksptest
