// Plain-text views of the shared tables for kspctl.
#pragma once
#include <cstdint>
#include <string>

namespace kspctl {

// "INV ALM-H WRN-L EVT-H SIG" and so on; "-" when nothing is set.
std::string decode_status(uint32_t status, bool digital);
std::string device_list();
std::string error_list();
// The channels of one table (prefix), first..last (0 = all).
std::string channel_table(const std::string& prefix, int first, int last);

}  // namespace kspctl
