// The server's device list file DEVCAP.TXT: one device per line, fields
// device name, device number, print name and up to six channel ranges
// ("AI:64"). Blank lines and lines starting with '*' are skipped.
#pragma once
#include <string>
#include <vector>

namespace ksp {

struct ChannelRange {
  std::string prefix;  // one or two letters, upper case; empty = none
  int channels = 0;
};

struct DevCapEntry {
  std::string device_name;  // "IMP"
  int number = 0;
  std::string print_name;   // upper case
  std::vector<ChannelRange> ranges;  // in order AI, DI, AO, DO, CI, status
  std::string folder_name() const;   // "IMP_1"
};

// Parses the file. 0 with the entries; -1 when it cannot be opened (errno);
// -2 with `error` holding the complete parse report.
int read_devcap(const std::string& path, std::vector<DevCapEntry>* out, std::string* error);
int parse_devcap(const std::string& text, const std::string& path, std::vector<DevCapEntry>* out,
                 std::string* error);

}  // namespace ksp
