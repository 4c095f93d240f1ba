// Fuzz entry point: an XML channel file read through the IMP library.
#include <cstring>
#include <vector>

#include "dm/channels.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::Env& e = fuzzenv::env();
  fuzzenv::Env::write(e.device + "/ai.xml", std::string(reinterpret_cast<const char*>(data), size));
  std::vector<ChanRecord> records(20);
  std::memset(records.data(), 0x5A, records.size() * sizeof(ChanRecord));
  std::vector<ChanRecord> before = records;
  int first = size ? data[0] % 4 : 0;
  if (dm_ReadChannels(e.device.c_str(), DM_CHAN_AI, records.data(), first, 20, nullptr, 0, nullptr) < 0 &&
      std::memcmp(records.data(), before.data(), records.size() * sizeof(ChanRecord)) != 0)
    __builtin_trap();  // a failed read must not store records
  return 0;
}
