// Plain-text views of the shared tables for kspctl.
#pragma once
#include <cstdint>
#include <string>

namespace kspctl {

// "INV ALM-H WRN-L EVT-H SIG" and so on; "-" when nothing is set.
std::string decode_status(uint32_t status, bool digital);
std::string device_list();
// The driver error text of the entry named `name` (a print name), "" when none.
std::string error_text_of(const std::string& name);
std::string error_list();
// The channels of one table (prefix), first..last (0 = all).
std::string channel_table(const std::string& prefix, int first, int last);

// Writes a requested value into a channel as a SCADA client does:
// `reference` is the table prefix and channel number ("AO3", "st2"); a
// digital channel (its record's type, or a 4-byte table) takes the state
// ("0"/"1", "low"/"high", "off"/"on") into bit 0 of its status word, an
// analogue channel takes the value. The write is made under the table's
// lock; then the table's owner is sent signal 305. 0 with a confirmation
// in `message`, or -1 with the reason.
int write_channel(const std::string& reference, const std::string& value, std::string* message);

}  // namespace kspctl
