// The output writers, the software-watchdog refresh and the reference read.
#include "output_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "acquisition.h"
#include "debug_output.h"
#include "imp/channel_mode.h"
#include "imp/link.h"
#include "imp/module_type.h"
#include "imp_state.h"
#include "scanner.h"

namespace {

// Status bit 5. A set bit in a working word forces a write even when the value is unchanged, and
// both words have it cleared once the IMP has taken the output.
constexpr uint32_t NOT_VALID = 1u << 5;

// The exchanges of the current pass, with the words and values as they were.
struct Exchange {
  int channel;
  uint32_t published_status, working_status;
  float published_value, working_value;
};
// Room for one exchange per channel. remember() records nothing more once it is full, so
// undo_output_writes() can put back only the first IMP_MAX_CHANNELS exchanges of a pass.
Exchange exchanges[IMP_MAX_CHANNELS];
int exchange_count = 0;

// Called before the swap, so the saved words are the ones from before the exchange. Digital
// writers pass null value arrays; 0.0f is stored, and undo skips those values because it tests the
// same pointers.
void remember(int g, const uint32_t* ps, const float* pv, const uint32_t* ws, const float* wv) {
  if (exchange_count >= IMP_MAX_CHANNELS) return;
  exchanges[exchange_count++] = {g, ps[g], ws[g], pv ? pv[g] : 0.0f, wv ? wv[g] : 0.0f};
}

bool candidate(const ChanRecord* records, int g, int type) {
  // The range test comes first, so records[g] is read only for an index inside the table. The
  // channel must have the wanted type and be driven by the IMP, given its enabled flag.
  return g < IMP_MAX_CHANNELS && records[g].a.Type == type && imp_driven_output(records[g], imp_state().enabled[g]);
}

bool same_imp(int a, int b) { return a / IMP_CHANNELS_PER_ADDRESS == b / IMP_CHANNELS_PER_ADDRESS; }

template <typename T>
void swap_at(T* a, T* b, int g) {
  const T t = a[g];
  a[g] = b[g];
  b[g] = t;
}

}  // namespace

// Must run at the start of each pass, before the writers, so that an undo reverts only this pass's
// exchanges.
void begin_output_writes() { exchange_count = 0; }

void undo_output_writes(uint32_t* ps, float* pv, uint32_t* ws, float* wv) {
  // Walks from the newest entry back, so a channel exchanged twice ends with the words saved by
  // its first exchange.
  for (int k = exchange_count - 1; k >= 0; --k) {
    const Exchange& e = exchanges[k];
    ps[e.channel] = e.published_status;
    ws[e.channel] = e.working_status;
    if (pv) pv[e.channel] = e.published_value;
    if (wv) wv[e.channel] = e.working_value;
  }
  // Cleared, so a second undo or a later pass does not replay these entries.
  exchange_count = 0;
}

int write_analogue_outputs(int full, int count, const ChanRecord* records, uint32_t* ps, float* pv, uint32_t* ws,
                           float* wv) {
  int written = 0;
  for (int g = 0; g < count; ++g) {
    if (!candidate(records, g, DM_CHAN_AO)) continue;
    // The skip test looks only at the channel that opens a group. Once a group starts, every
    // following AO candidate of the same IMP is sent, whether it changed or not.
    if (!full && !(ws[g] & NOT_VALID) && pv[g] == wv[g]) continue;
    // The group: this channel and every following output of the same IMP.
    const int first = g;
    for (; g < count && same_imp(first, g) && candidate(records, g, DM_CHAN_AO); ++g) {
      const uint32_t mode = imp_analogue_hw(&records[g])->Mode;
      uint8_t command[16];
      // Builds "CH" plus a two-digit channel, then "IO" when the sub-range is non-zero and "VO"
      // otherwise. The four bytes of the big-endian float go right after the text, so n + 4 bytes
      // are sent; six characters of text give ten bytes.
      const int n = snprintf(reinterpret_cast<char*>(command), sizeof command, "CH%02d%s", imp_channel_of(g),
                             imp_sub_range(mode) != 0 ? "IO" : "VO");
      debug_print("%s%f\r\n", reinterpret_cast<const char*>(command), static_cast<double>(pv[g]));
      imp_put_be_float(command + n, pv[g]);
      if (imp_send_data(imp_address_of(g), command, n + 4) == -1) {
        // errno is saved because debug_print may overwrite it, and restored so the caller sees the
        // link layer's code.
        const int e = errno;
        debug_print("error %d on %8.8s\r\n", e, reinterpret_cast<const char*>(command));
        errno = e;
        // Channels already exchanged in this group and pass stay exchanged here;
        // undo_output_writes() is what puts them back.
        return -1;
      }
      remember(g, ps, pv, ws, wv);
      ++written;
      ps[g] &= ~NOT_VALID;
      ws[g] &= ~NOT_VALID;
      // With NOT_VALID cleared in both words first, the swap leaves the value just sent in the
      // working slot and the former working value in the published slot.
      swap_at(ps, ws, g);
      swap_at(pv, wv, g);
    }
    --g;  // the loop's ++g moves on to the channel that ended the group
  }
  return written;
}

int write_digital_outputs(int full, int count, const ChanRecord* records, uint32_t* ps, uint32_t* ws) {
  int written = 0;
  for (int g = 0; g < count; ++g) {
    if (!candidate(records, g, DM_CHAN_DO)) continue;
    if (!full && !(ws[g] & NOT_VALID) && (ps[g] & 1u) == (ws[g] & 1u)) continue;
    const int first = g;
    char line[256] = "";
    size_t length = 0;
    int end = g;
    // Each channel adds "CHnnMO" followed by 800 plus its state bit, so every entry is nine
    // characters; entries are joined by ';' into one line for the whole group.
    for (; end < count && same_imp(first, end) && candidate(records, end, DM_CHAN_DO); ++end) {
      char one[16];
      const int n = snprintf(one, sizeof one, "CH%02dMO%03u", imp_channel_of(end), 800u + (ps[end] & 1u));
      // The group stops before an entry that would bring the line to 255 characters. The channels
      // left out open a new group on the next turn of the outer loop, where the skip test applies
      // to them again.
      if (length + static_cast<size_t>(n) >= 255) break;
      if (length) line[length++] = ';';
      memcpy(line + length, one, static_cast<size_t>(n) + 1);
      length += static_cast<size_t>(n);
    }
    char shown[300];
    snprintf(shown, sizeof shown, "\a%s\r\n", line);
    debug_write(shown);
    const int address = imp_address_of(first);
    // The line goes in as a "%s" argument, so its characters are never read as a format.
    if (imp_send_command(address, "%s", line) == -1) {
      const int e = errno;
      snprintf(shown, sizeof shown, "error %d on %s\r\n", e, line);
      debug_write(shown);
      errno = e;
      return -1;
    }
    // Exchanged only once the IMP has the states, so that a failed send
    // leaves the requests where they were.
    for (int k = first; k < end; ++k) {
      remember(k, ps, nullptr, ws, nullptr);
      ++written;
      ps[k] &= ~NOT_VALID;
      swap_at(ps, ws, k);
    }
    // The outer loop's ++g then resumes at `end`, the first channel not placed in this line.
    g = end - 1;
  }
  return written;
}

int watchdog_refresh_count(const ImpDeviceSettings& settings, int index) {
  // Uses the fast rate when the module word has kFastList or no slow rate is set. The rate is
  // divided by 500 and a zero result becomes 2: a rate of 1500 gives 3, and a rate of 400 gives 2.
  const bool fast = (settings.ModuleWord[index] & imp_module_word::kFastList) || settings.SlowScanRate == 0;
  const int n = (fast ? settings.FastScanRate : settings.SlowScanRate) / 500;
  return n == 0 ? 2 : n;
}

int refresh_watchdog(Scanner& s, const ImpDeviceSettings& settings, int index) {
  const ImpState& st = imp_state();
  const KindState& ai = acquisition(s).kinds[KIND_AI];
  // Offset 19 is the IMP's channel 20. g is used only after index, module code, records and count
  // have all passed the test.
  const int g = index * IMP_CHANNELS_PER_ADDRESS + 19;
  if (index < 0 || index >= IMP_MAX_ADDRESS || st.module_codes[index] != IMP_CODE_35951HJ || !ai.records ||
      g >= ai.count)
    return 0;
  const ChanRecord& r = ai.records[g];
  const int code = imp_mode_code(imp_digital_hw(&r)->DigitalMode);
  if (r.d.Type != DM_CHAN_DI || (code != 840 && code != 850)) return 0;
  // Sends to address index + 1 only when channel 20 is a DI in mode code 840 or 850; every other
  // case returns 0 without sending.
  return imp_send_command(index + 1, "SW%d", watchdog_refresh_count(settings, index)) == -1 ? -1 : 0;
}

int read_initial_reference(int index, int channel, uint8_t* buffer) {
  char command[16];
  // `channel` is 0-based and the command is 1-based: channel 0 sends "IN01". The 8-byte reply goes
  // into `buffer`.
  snprintf(command, sizeof command, "IN%02d", channel + 1);
  debug_print("%s\r\n", command);
  if (imp_transact(imp_state().path, index + 1, command, 1, buffer, 8) == -1) {
    const int e = errno;
    debug_print("error %d on %s\r\n", e, command);
    errno = e;
    return -1;
  }
  return 0;
}

int send_reset_counter_commands(Scanner& s) {
  const KindState& ai = acquisition(s).kinds[KIND_AI];
  // With the AI kind not attached or without records there is nothing to apply, and the result is
  // 0.
  if (!ai.attached || !ai.records) return 0;
  return apply_initial_references(s, ai.count, ai.records) == -1 ? -1 : 0;
}

int send_initialise_commands(Scanner& s) {
  const KindState& ai = acquisition(s).kinds[KIND_AI];
  if (!ai.attached || !ai.records) return 0;
  return capture_initial_references(s, ai.count, ai.records) == -1 ? -1 : 0;
}
