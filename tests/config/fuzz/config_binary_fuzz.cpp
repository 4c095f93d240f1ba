// Fuzz entry point: the binary driver configuration of a device folder
// ("config": AutoEnable, then the device record; "saveconfig": the saving
// settings) read through the IMP library. The first byte picks how many of
// the following bytes go to saveconfig. Checks that a failed read stores
// nothing, that a read stores the file's bytes as they are, and that what
// was read is written and read back the same.
#include <cstring>
#include <string>

#include "dm/config.h"
#include "fuzz_env.h"
#include "imp/device_settings.h"

namespace {

struct Read {
  ImpDeviceSettings s;
  uint8_t ae = 9, so = 9, sbt = 9;
  uint32_t rate = 9;
  Read() { std::memset(&s, 0x5A, sizeof s); }
  int from(const std::string& folder) {
    return dm_ReadConfig(folder.c_str(), &s, sizeof s, nullptr, 0, nullptr, &ae, &so, &sbt, &rate);
  }
  bool operator==(const Read& o) const {
    return std::memcmp(&s, &o.s, sizeof s) == 0 && ae == o.ae && so == o.so && sbt == o.sbt && rate == o.rate;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::Env& e = fuzzenv::env(true);
  const char* p = reinterpret_cast<const char*>(data);
  const size_t save = size ? std::min<size_t>(data[0] % 8, size - 1) : 0;
  const std::string saveconfig = size ? std::string(p + 1, save) : std::string();
  const std::string config = size ? std::string(p + 1 + save, size - 1 - save) : std::string();
  fuzzenv::Env::write(e.device + "/saveconfig", saveconfig);
  fuzzenv::Env::write(e.device + "/config", config);

  const Read untouched;
  Read r;
  if (r.from(e.device) < 0) {
    if (!(r == untouched)) __builtin_trap();  // a failed read must not store values
    return 0;
  }
  // Fixed-size blocks, copied as they are.
  if (config.size() < 1 + sizeof r.s || saveconfig.size() < 6) __builtin_trap();
  if (r.ae != static_cast<uint8_t>(config[0]) || std::memcmp(&r.s, config.data() + 1, sizeof r.s) != 0 ||
      r.so != static_cast<uint8_t>(saveconfig[0]) || r.sbt != static_cast<uint8_t>(saveconfig[1]) ||
      std::memcmp(&r.rate, saveconfig.data() + 2, 4) != 0)
    __builtin_trap();
  if (dm_WriteConfig(nullptr, e.device.c_str(), &r.s, sizeof r.s, nullptr, 0, nullptr, &r.ae, &r.so, &r.sbt,
                     &r.rate) == 0) {
    Read back;
    if (back.from(e.device) != 0 || !(back == r)) __builtin_trap();  // written and read back the same
  }
  return 0;
}
