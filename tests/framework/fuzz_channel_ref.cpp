// Channel references ("AI12", "DO1K") as options name them: a reference
// that parses has a one- or two-letter prefix and a channel in range.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dm/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  char prefix[3] = {'#', '#', '#'};
  int channel = -1;
  if (dm_ParseChannelRef(text.c_str(), prefix, &channel) == 0) {
    if (!isalpha(static_cast<unsigned char>(prefix[0])) || prefix[2] != 0) std::abort();
    if (prefix[1] != 0 && !isalpha(static_cast<unsigned char>(prefix[1]))) std::abort();
    if (channel < 0 || channel > 99999) std::abort();
  }
  // The outputs are optional.
  dm_ParseChannelRef(text.c_str(), nullptr, nullptr);
  return 0;
}
