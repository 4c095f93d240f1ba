// Fuzz entry point: an XML driver configuration read through the IMP library.
#include <cstring>

#include "dm/config.h"
#include "fuzz_env.h"
#include "imp/device_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::Env& e = fuzzenv::env();
  fuzzenv::Env::write(e.device + "/config.xml", std::string(reinterpret_cast<const char*>(data), size));
  ImpDeviceSettings s;
  std::memset(&s, 0x5A, sizeof s);
  ImpDeviceSettings before = s;
  uint8_t ae = 9, so = 9, sbt = 9;
  uint32_t rate = 9;
  if (dm_ReadConfig(e.device.c_str(), &s, sizeof s, nullptr, 0, nullptr, &ae, &so, &sbt, &rate) < 0 &&
      (std::memcmp(&s, &before, sizeof s) != 0 || ae != 9 || rate != 9))
    __builtin_trap();  // a failed read must not store values
  return 0;
}
