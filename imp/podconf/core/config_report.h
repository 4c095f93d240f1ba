// The printed configuration report as text lines of at most 200 characters
// (a page holds 110 of them): the device and its settings, the modules, and
// a line per channel with a line of its texts below it (each text whole),
// when it has any. The print library draws these lines.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dm/chanrecord.h"
#include "imp/device_settings.h"
#include "ksp/request_client.h"

namespace podconf {

constexpr int kReportColumns = 200;
constexpr int kReportLinesPerPage = 110;

struct ReportDevice {
  std::string server;
  ksp::DevCapRecord devcap{};
  const ImpDeviceSettings* settings = nullptr;
  const ChanRecord* records = nullptr;
  // Whole configuration only.
  uint8_t auto_enable = 0, save_outputs = 0, save_by_tag = 0;
  uint32_t save_rate = 0;
  char decimal = '.';  // the reals' decimal separator (the user's)
};

// The device's channel count (its first channel range, at most 1000).
int report_channel_count(const ksp::DevCapRecord& devcap);

// Channels first..last (1-based; 0 and 0, or -1 and -1 with no selection:
// all), with the device heading.
std::vector<std::string> channel_report(const ReportDevice& device, int first, int last);
// The whole configuration: device settings, modules, every channel.
std::vector<std::string> full_report(const ReportDevice& device);

// Pages of lines: each page starts with a running heading and ends with its
// page number.
std::vector<std::vector<std::string>> paginate_report(const std::vector<std::string>& lines,
                                                      const std::string& heading);

}  // namespace podconf
