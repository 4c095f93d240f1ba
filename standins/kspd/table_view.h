// Plain-text views of the shared tables for kspctl.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kspctl {

// "INV ALM-H WRN-L EVT-H SIG" and so on; "-" when nothing is set.
std::string decode_status(uint32_t status, bool digital);
struct DeviceRow {
  int number = 0;
  std::string device;  // folder name, IMP_1
  std::string name;    // print name
  bool running = false, loaded = false;
  // Initialised: the scanner programmed the modules and scans (no
  // initialisation or other command in progress).
  bool initialised = false;
  int pid = 0, scan_ms = 0;
  std::string next_scan;  // "hh:mm:ss.mmm", "-" when none
  // When the scanner ended and the server starts it again ("hh:mm:ss.mmm",
  // its back-off), "" when none is waiting.
  std::string restart;
  std::string error;      // the driver error text
};
// The device table's devices; -1 with errno when there is no device table.
int device_rows(std::vector<DeviceRow>* out);
std::string device_list(const std::vector<DeviceRow>& rows, bool header);

// The driver error text of the entry named `name` (a print name), "" when none.
std::string error_text_of(const std::string& name);
struct ErrorRow {
  std::string name;
  int kind = 0;
  std::string message;
};
// The claimed error entries; -1 with the reason (no table: errno kept from
// opening it; a damaged one).
int error_rows(std::vector<ErrorRow>* out, std::string* reason);
std::string error_list(const std::vector<ErrorRow>& rows);

struct TableHead {
  std::string prefix;
  int channels = 0, driver_status = 0, scan_ms = 0;
  std::string configured;  // time of the last configuration
};
struct ChannelRow {
  std::string id;  // AI12
  int number = 0;
  std::string tag, description;
  bool state = false;       // shown as a state (digital), else a value
  bool configured = false;  // the channel's record is enabled
  float value = 0;
  uint32_t status = 0;
  std::string flags;  // decode_status
};
struct ChannelFilter {
  int first = 0, last = 0;  // 0 = from the first / to the last
  bool configured_only = false;
};
// The channels of one table (prefix); -1 with the reason when there is no
// such table or its header does not fit its size.
int channel_rows(const std::string& prefix, const ChannelFilter& filter, TableHead* head,
                 std::vector<ChannelRow>* out, std::string* reason);
std::string channel_table(const TableHead& head, const std::vector<ChannelRow>& rows, bool header);

// A bare decimal number and nothing else: an optional sign, digits with an
// optional fraction, an optional exponent. No hexadecimal, no "inf"/"nan",
// no blanks and no bytes after it (the text may hold a NUL). `too_large`: a
// number, but beyond what a float holds.
enum class NumberText { ok, not_a_number, too_large };
NumberText parse_number(const std::string& text, float* value);

// Writes a requested value into a channel as a SCADA client does:
// `reference` is the table prefix and channel number ("AO3", "st2"); a
// digital channel (its record's type, or a 4-byte table) takes the state
// ("0"/"1", "low"/"high", "off"/"on") into bit 0 of its status word, an
// analogue channel takes the value. A table whose owner process has ended
// is not written. The write is made under the table's lock; then the
// table's owner is sent signal 305. 0 with a confirmation
// in `message`, or -1 with the reason.
int write_channel(const std::string& reference, const std::string& value, std::string* message);

}  // namespace kspctl
