// Fuzz entry point: saved-values files (.bin and .tag) read by position and
// by tag. The first byte splits the input between the two files.
#include <cstring>
#include <string>
#include <vector>

#include "dm/saved_values.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::Env& e = fuzzenv::env();
  size_t split = size ? std::min<size_t>(data[0] * 4u, size - 1) : 0;
  const char* p = reinterpret_cast<const char*>(data);
  std::string bin = size ? std::string(p + 1, split) : std::string();
  std::string tag = size ? std::string(p + 1 + split, size - 1 - split) : std::string();
  fuzzenv::Env::write(e.saved + "/DEV_ai.bin", bin);
  fuzzenv::Env::write(e.saved + "/DEV_ai.tag", tag);
  std::vector<ChanRecord> records(8);
  for (int k = 0; k < 8; ++k) {
    records[k] = ChanRecord{};
    records[k].a.Type = static_cast<uint8_t>(k % 2);
    records[k].a.Flags = k == 3 ? 0u : uint32_t{DM_AF_ENABLE};
    dm_SetChanTag(&records[k], ("TAG" + std::to_string(k)).c_str());
  }
  uint32_t values[8];
  dm_ReadSavedValues("DEV", DM_CHAN_AI, false, values, records.data(), 8);
  dm_ReadSavedValues("DEV", DM_CHAN_AI, true, values, records.data(), 8);
  return 0;
}
