// The strain-gauge files of the device folder: "gauge_factor.bin" (one
// float32 gauge factor per channel, written by the configuration program)
// and "init_refs.bin" (the 8-byte initial reference of every channel as
// the module returned it).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "acquisition.h"
#include "debug_output.h"
#include "dm/file_io.h"
#include "dm/platform.h"
#include "imp/channel_mode.h"
#include "imp/link.h"
#include "imp/module_type.h"
#include "imp_state.h"
#include "output_commands.h"
#include "scanner.h"

namespace {

constexpr const char* kGaugeFactors = "gauge_factor.bin";
constexpr const char* kInitialReferences = "init_refs.bin";

// Reads up to `length` bytes from the start of a file; what is missing
// stays as given. 0 / -1 with errno (EINVAL: not a regular file, which
// could block the scanner for good).
int read_up_to(const char* name, void* out, size_t length) {
  int fd = dm_OpenRegularFile(name, O_RDONLY);
  if (fd == -1) return -1;
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, static_cast<uint8_t*>(out) + done, length - done);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return 0;
}

bool strain_gauge(const ChanRecord& r, bool enabled) {
  if (!enabled || r.a.Type != DM_CHAN_AI) return false;
  uint32_t mode = imp_analogue_hw(&r)->Mode;
  int code = imp_mode_code(mode);
  return (mode & IMP_MODE_OUTPUT_SET) && code >= 600 && code <= 673;
}

int send_gauge_factor(int address, int channel, float factor) {
  uint8_t msg[16];
  int n = snprintf(reinterpret_cast<char*>(msg), sizeof msg, "CH%02dGA", channel);
  imp_put_be_float(msg + n, factor);
  return imp_send_data(address, msg, n + 4);
}

}  // namespace

int apply_initial_references(Scanner&, int count, const ChanRecord* records) {
  ImpState& st = imp_state();
  std::vector<float> factors(static_cast<size_t>(count), 0.0f);
  std::vector<uint8_t> refs(static_cast<size_t>(count) * 8, 0);
  if (read_up_to(kGaugeFactors, factors.data(), factors.size() * 4) == -1) return -1;
  if (read_up_to(kInitialReferences, refs.data(), refs.size()) == -1) return -1;
  for (int g = 0; g < count && g < IMP_MAX_CHANNELS; ++g) {
    if (!strain_gauge(records[g], st.enabled[g])) continue;
    const int address = imp_address_of(g), channel = imp_channel_of(g);
    if (send_gauge_factor(address, channel, factors[static_cast<size_t>(g)]) == -1) return -1;
    uint8_t msg[24];
    int n = snprintf(reinterpret_cast<char*>(msg), sizeof msg, "CH%02dOF", channel);
    memcpy(msg + n, refs.data() + 8 * g, 8);
    if (imp_send_data(address, msg, n + 8) == -1) return -1;
  }
  return 0;
}

int capture_initial_references(Scanner&, int count, const ChanRecord* records) {
  ImpState& st = imp_state();
  std::vector<float> factors(static_cast<size_t>(count), 0.0f);
  std::vector<uint8_t> refs(static_cast<size_t>(count) * 8, 0);
  if (read_up_to(kGaugeFactors, factors.data(), factors.size() * 4) == -1) return -1;
  for (int g = 0; g < count && g < IMP_MAX_CHANNELS; ++g) {
    if (!strain_gauge(records[g], st.enabled[g])) continue;
    const int address = imp_address_of(g), channel = imp_channel_of(g);
    if (send_gauge_factor(address, channel, factors[static_cast<size_t>(g)]) == -1) return -1;
    if (read_initial_reference(address - 1, channel - 1, refs.data() + 8 * g) == -1) return -1;
  }
  // Written from its start, never shortened.
  return dm_WriteAt(kInitialReferences, 0, refs.data(), refs.size());
}
