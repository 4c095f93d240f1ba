// CALIB.TXT, the conversion-law file of a device folder: the scanner loads
// it at every programming and the configuration program rewrites it. Laws
// that were read survive a rewrite in order and name.
#include <stdlib.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dm/chanrecord.h"
#include "fuzz_folder.h"
#include "imp/chan_hw.h"
#include "imp/conversion_law.h"

namespace {

const std::string& folder() {
  static const ksptest::FuzzFolder dir("laws");
  return dir.path();
}

void write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = folder();
  write(dir + "/CALIB.TXT", data, size);

  std::vector<ConversionLaw> before;
  if (list_conversion_laws(dir, &before) != 0) std::abort();
  for (const auto& l : before)
    if (strnlen(l.name, sizeof l.name) > 4) std::abort();

  // Channels that ask for the first laws by name, and one that names none.
  constexpr int kChannels = 4;
  ChanRecord records[kChannels];
  std::memset(records, 0, sizeof records);
  for (int i = 0; i < kChannels; ++i) {
    ImpAnalogueHw* hw = imp_analogue_hw(&records[i]);
    hw->Mode = IMP_MODE_LAW;
    if (static_cast<size_t>(i) < before.size()) std::memcpy(hw->LawName, before[static_cast<size_t>(i)].name, 4);
  }
  ConversionLawTable table;
  int index[kChannels];
  if (load_channel_laws(table, dir, kChannels, records, index) != 0) std::abort();
  if (table.laws.size() != before.size()) std::abort();
  for (int i = 0; i < kChannels; ++i)
    if (index[i] < -1 || index[i] >= static_cast<int>(table.laws.size())) std::abort();

  if (!before.empty()) {
    ConversionLaw found;
    if (find_conversion_law(dir, before[0].name, &found) == 0 && strncasecmp(found.name, before[0].name, 4) != 0)
      std::abort();
  }

  // A rewrite keeps every law that was read, in order, and adds the new one
  // unless a law of that name is there already; a file with a line that
  // does not parse is refused (EBADMSG) and left as it was.
  ConversionLaw added{};
  std::snprintf(added.name, sizeof added.name, "ZQ9");
  added.e = 1.0;
  if (save_conversion_law(dir, "ZQ9", added, nullptr, nullptr, nullptr, nullptr) != 0) {
    if (errno != EBADMSG) std::abort();
    FILE* f = std::fopen((dir + "/CALIB.TXT").c_str(), "rb");
    if (!f) std::abort();
    std::string now;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) now.append(buf, n);
    std::fclose(f);
    if (now != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    return 0;
  }
  std::vector<ConversionLaw> after;
  if (list_conversion_laws(dir, &after) != 0) std::abort();
  if (after.size() < before.size() || after.size() > before.size() + 1) std::abort();
  for (size_t k = 0; k < before.size(); ++k)
    if (std::strcmp(before[k].name, after[k].name) != 0) std::abort();
  return 0;
}
