// Fuzz entry point: a binary channel file ("ai": an 8-byte header, then one
// 216-byte record per channel) read through the IMP library. The first byte
// picks the first channel read. Checks that a failed read stores nothing,
// that a read stores the file's records as they are, that the texts of a
// record read are joined within their fields, and that the records read
// are written and read back the same.
#include <cstring>
#include <string>
#include <vector>

#include "dm/channels.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::Env& e = fuzzenv::env(true);
  const std::string file(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
  fuzzenv::Env::write(e.device + "/ai", file);
  const int first = size ? data[0] % 4 : 0;
  constexpr int kCount = 8;
  std::vector<ChanRecord> records(kCount);
  std::memset(records.data(), 0x5A, records.size() * sizeof(ChanRecord));
  const std::vector<ChanRecord> before = records;
  if (dm_ReadChannels(e.device.c_str(), DM_CHAN_AI, records.data(), first, kCount, nullptr, 0, nullptr) < 0) {
    if (std::memcmp(records.data(), before.data(), records.size() * sizeof(ChanRecord)) != 0)
      __builtin_trap();  // a failed read must not store records
    return 0;
  }
  const size_t at = 8 + static_cast<size_t>(first) * sizeof(ChanRecord);
  if (file.size() < at + records.size() * sizeof(ChanRecord) ||
      std::memcmp(records.data(), file.data() + at, records.size() * sizeof(ChanRecord)) != 0)
    __builtin_trap();  // records copied as they are
  for (const ChanRecord& r : records)
    if (std::strlen(dm_GetChanTag(&r)) > 15 || std::strlen(dm_GetChanDescription(&r)) > 32 ||
        std::strlen(dm_GetChanUnits(&r)) > 8)
      __builtin_trap();
  if (dm_WriteChannels(nullptr, e.device.c_str(), DM_CHAN_AI, records.data(), first, kCount, nullptr, 0, nullptr) ==
      0) {
    std::vector<ChanRecord> back(kCount);
    if (dm_ReadChannels(e.device.c_str(), DM_CHAN_AI, back.data(), first, kCount, nullptr, 0, nullptr) != 0 ||
        std::memcmp(back.data(), records.data(), records.size() * sizeof(ChanRecord)) != 0)
      __builtin_trap();  // written and read back the same
  }
  return 0;
}
