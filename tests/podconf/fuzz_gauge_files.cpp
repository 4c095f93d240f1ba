// Fuzz entry point: the strain-gauge factor file (gauge_factor.bin) as the
// configuration program reads it: one float per channel from the file's
// start, 2.0 for what the file does not hold. The first byte picks the
// channel count. Checks the factors read against the file's bytes, and that
// they read back the same once written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_folder.h"
#include "imp_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ksptest::FuzzFolder folder("gauge_files");
  const std::string file = folder.path() + "/gauge_factor.bin";
  const int count = size ? data[0] : 0;
  const uint8_t* bytes = size ? data + 1 : data;
  const size_t length = size ? size - 1 : 0;
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) std::abort();
  if (length) std::fwrite(bytes, 1, length, f);
  std::fclose(f);

  const std::vector<float> factors = podconf::read_gauge_factors(file, count);
  if (factors.size() != static_cast<size_t>(count)) std::abort();
  for (int i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i) * 4;
    if (at + 4 <= length) {
      if (std::memcmp(&factors[static_cast<size_t>(i)], bytes + at, 4) != 0) std::abort();
    } else if (factors[static_cast<size_t>(i)] != 2.0f) {
      std::abort();
    }
  }
  // Written and read again: the same bytes (a NaN's too).
  if (podconf::write_gauge_factors(file, factors) != 0) std::abort();
  const std::vector<float> back = podconf::read_gauge_factors(file, count);
  if (back.size() != factors.size() ||
      (count > 0 && std::memcmp(back.data(), factors.data(), factors.size() * 4) != 0))
    std::abort();
  return 0;
}
