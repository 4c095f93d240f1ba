// What an IMP sends back, on arbitrary bytes: the type code it reports, its
// results block decoded into the pass's arrays, the error texts of its
// readings, and the event-buffer records turned into log lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acquisition.h"
#include "dm/chanrecord.h"
#include "event_capture.h"
#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "imp_state.h"

namespace {

// Input: type code, address index, then one byte per channel (kind, law,
// scaling, driven output), then the 128-byte results block, then event
// records.
constexpr size_t kHeader = 2 + 32;
constexpr size_t kBlock = 4 * 32;

const uint8_t* take(const uint8_t*& p, const uint8_t* end, size_t n, std::vector<uint8_t>& keep, uint8_t fill) {
  keep.assign(n, fill);
  size_t have = std::min(n, static_cast<size_t>(end - p));
  if (have) std::memcpy(keep.data(), p, have);
  p += have;
  return keep.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  std::vector<uint8_t> header_bytes, block_bytes;
  const uint8_t* header = take(p, end, kHeader, header_bytes, 0);
  const uint8_t* block = take(p, end, kBlock, block_bytes, 0xFF);

  constexpr int kCount = IMP_MAX_CHANNELS;
  ImpState& st = imp_state();
  st = ImpState();
  const int index = header[1] % IMP_MAX_ADDRESS;
  st.module_codes[index] = header[0];
  ConversionLaw big{};
  big.a = 1e300;
  big.f = -1e300;
  st.laws.laws = {ConversionLaw{}, big};

  std::vector<ChanRecord> records(kCount);
  std::memset(records.data(), 0, sizeof(ChanRecord) * kCount);
  for (int k = 0; k < 32; ++k) {
    const int g = index * IMP_CHANNELS_PER_ADDRESS + k;
    if (g >= kCount) break;
    const uint8_t b = header[2 + k];
    ChanRecord& r = records[static_cast<size_t>(g)];
    static const uint8_t kTypes[] = {DM_CHAN_AI, DM_CHAN_DI, DM_CHAN_AO, DM_CHAN_DO};
    r.a.Type = kTypes[b & 3];
    r.a.Flags = DM_AF_ENABLE | ((b & 4) ? uint32_t{DM_AF_SCALING_ENABLE} : 0u);
    r.a.Gain = (b & 8) ? 1e30f : 2.0f;
    r.a.Offset = 1.0f;
    imp_analogue_hw(&r)->Mode = ((b & 16) ? uint32_t{IMP_MODE_LAW} : 0u) | ((b & 32) ? uint32_t{IMP_MODE_OUTPUT_SET} : 0u) |
                                ((b & 64) ? 310u : 0u);
    if (r.a.Type == DM_CHAN_DO) imp_digital_hw(&r)->DigitalMode = (b & 32) ? 0xFFFFFFFFu : 0u;
    st.enabled[g] = 1;
    st.law_index[g] = (b & 128) ? 1 : ((b & 16) ? 0 : -1);
  }

  std::vector<uint32_t> status(kCount, 0x80u);
  std::vector<float> values(kCount, 42.0f);
  std::vector<uint8_t> paths(PATH_DESCRIPTOR_SIZE * kCount + 1, 0);
  decode_results(ImpDeviceSettings{}, index, records.data(), kCount, {status.data(), values.data(), paths.data()},
                 block, 0x0123456789ABCDEFull);

  const int channels = imp_module_type(header[0]).channels;
  for (int k = 0; k < channels && k < 32; ++k) {
    const int g = index * IMP_CHANNELS_PER_ADDRESS + k;
    if (g >= kCount) break;
    const uint32_t bits = static_cast<uint32_t>(block[4 * k]) << 24 | static_cast<uint32_t>(block[4 * k + 1]) << 16 |
                          static_cast<uint32_t>(block[4 * k + 2]) << 8 | block[4 * k + 3];
    if (!decode_error_text(imp_error_code(bits))) std::abort();
    // An error reading leaves the channel's last value and flags it.
    if (imp_is_error_reading(bits) && !imp_driven_output(records[static_cast<size_t>(g)], true) &&
        (values[static_cast<size_t>(g)] != 42.0f || !(status[static_cast<size_t>(g)] & 0x20u)))
      std::abort();
  }

  // Event records, as the drain reads them: a full line and a cut one.
  EventBookmark bookmark{};
  for (; end - p >= EVENT_RECORD_SIZE; p += EVENT_RECORD_SIZE) {
    if (p[0] == 0) break;
    char line[128], small[20];
    int r = format_event_record(p, 1 + header[0] % 99, index + 1, bookmark, line, sizeof line);
    if (r != 0 && r != 1) std::abort();
    if (r == 1 && (strnlen(line, sizeof line) == sizeof line || !std::strstr(line, "\r\n"))) std::abort();
    format_event_record(p, 99, index + 1, bookmark, small, sizeof small);
    if (strnlen(small, sizeof small) == sizeof small) std::abort();
  }
  return 0;
}
