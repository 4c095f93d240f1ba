// Discovering and programming the IMPs of the device: the configure routine
// of the AI kind and the command sequence of one module.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "acquisition.h"
#include "debug_output.h"
#include "dm/chanrecord.h"
#include "dm/signals.h"
#include "dm/timestamp.h"
#include "imp/channel_mode.h"
#include "imp/link.h"
#include "imp_device.h"
#include "imp_state.h"
#include "scanner.h"
#include "status_channels.h"

namespace {

// A signal that arrives meanwhile is handled at once (a stop is seen
// after the pause), also while the scanner takes its signals itself.
void pause_ms(int64_t ms) {
  // A wait of zero or less returns at once; the alignment to a whole second in configure_imp
  // passes 0 when the clock is already on one.
  if (ms <= 0) return;
  dm_SignalSleep(static_cast<uint32_t>(ms));
}

int module_code_of(uint32_t word) { return imp_module_word_code(word); }

// Outputs do not count as inputs in program_module, so a module whose enabled channels are all
// outputs gets no RE and no AR, and joins no scan list.
bool is_output(const ChanRecord& r) { return r.a.Type == DM_CHAN_AO || r.a.Type == DM_CHAN_DO; }

// A command followed by binary bytes, sent as one message.
int send_with_data(int address, const char* text, const uint8_t* data, size_t length, const char* tail = "") {
  uint8_t buf[300];
  size_t n = strlen(text), t = strlen(tail);
  // The command, the data and the tail must fit in 300 bytes together; a longer message is refused
  // with EINVAL before anything is sent. PL1 with its 24 coefficient bytes needs only 27.
  if (n + length + t > sizeof buf) {
    errno = EINVAL;
    return -1;
  }
  memcpy(buf, text, n);
  memcpy(buf + n, data, length);
  memcpy(buf + n + length, tail, t);
  return imp_send_data(address, buf, static_cast<int>(n + length + t));
}

// Each float takes 4 bytes, most significant first, so the data is 8 bytes; the tail (the UC
// scaling flag "1" or "0") follows them in the same message.
int send_two_floats(int address, const char* text, float x, float y, const char* tail = "") {
  uint8_t data[8];
  imp_put_be_float(data, x);
  imp_put_be_float(data + 4, y);
  return send_with_data(address, text, data, sizeof data, tail);
}

// How long the line may stay silent after an "ST" broadcast (or the last
// reply to it) before the modules still missing are taken as silent.
constexpr int64_t kBroadcastSilenceMs = 2000;

// A module that was off the line when asked for its status (by itself
// over USB, by the broadcast on the card and Ethernet) never answers that
// question: while its answer is awaited the question is put to it again
// every kAskAgainMs, so one that comes back meanwhile answers within this
// wait, not after it.
constexpr int64_t kAskAgainMs = 250;

int await_status(Scanner& s, int path, int index, int* code, int64_t timeout) {
  // A negative timeout counts as 0. Then the first read does not wait, `left` is at most
  // kAskAgainMs, and the call fails after that single read.
  const uint64_t until = dm_GetTickCount64() + static_cast<uint64_t>(std::max<int64_t>(timeout, 0));
  bool asked_again = false;
  for (;;) {
    const int64_t left = static_cast<int64_t>(until) - static_cast<int64_t>(dm_GetTickCount64());
    // Each read waits for the shorter of what is left and kAskAgainMs. With 2000 ms left, reads of
    // 250 ms alternate with a new ST about seven times before the last read ends the wait.
    if (imp_read_status(path, index, code, static_cast<int>(std::clamp<int64_t>(left, 0, kAskAgainMs))) == 0) {
      // The answer to a question put twice may follow the first one: it
      // must not stay in the status block for the next reader.
      if (asked_again && imp_drain_block(path, index + 1, 3) == -1) return -1;
      return 0;
    }
    // The check uses `left` from before the read, so the final read still waits out the last
    // interval; a stopping scanner ends the wait early as a failure.
    if (left <= kAskAgainMs || !s.running) return -1;
    if (imp_send_command(index + 1, "ST") == -1) return -1;
    asked_again = true;
  }
}

// No module can be programmed: the device's text says why, errno 45, -1.
int nothing_programmed(Scanner& s, const ImpState& st, int addresses, int configured_modules) {
  Acquisition& acq = acquisition(s);
  bool answered = false;
  // Any answer counts here, even a module code other than the configured one, which selects the
  // middle text.
  for (int i = 0; i < addresses; ++i) answered = answered || st.module_codes[i] != 0;
  snprintf(acq.scan_status_text, sizeof acq.scan_status_text, "%s",
           configured_modules == 0 ? "NO KNOWN IMP WITH AN ENABLED CHANNEL CONFIGURED"
           : answered              ? "NO IMP OF THE CONFIGURED TYPE ANSWERS"
                                   : "NO IMP ANSWERS");
  debug_print("%s\r\n", acq.scan_status_text);
  errno = 45;
  return -1;
}

}  // namespace

// The float's bits are copied whole and stored high byte first, whatever the host's byte order;
// 1.0f (0x3F800000) gives 3F 80 00 00.
void imp_put_be_float(uint8_t* out, float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  out[0] = static_cast<uint8_t>(u >> 24);
  out[1] = static_cast<uint8_t>(u >> 16);
  out[2] = static_cast<uint8_t>(u >> 8);
  out[3] = static_cast<uint8_t>(u);
}

int program_module(Scanner& s, const ImpDeviceSettings& set, int index, int first, const ChanRecord* records,
                   int first_time) {
  Acquisition& acq = acquisition(s);
  ImpState& st = imp_state();
  const int address = index + 1;
  const int count = acq.kinds[KIND_AI].count;
  const uint32_t word = set.ModuleWord[index];
  const int reported = st.module_codes[index];
  // An address with no configured type, or whose module reported another code, gets no command and
  // 0; configure_imp then does not count it as programmed.
  if (module_code_of(word) == 0 || module_code_of(word) != reported) return 0;
  const ImpModuleType& type = imp_module_type(reported);
  // The last module may have fewer records than its type has channels: with 30 records and first
  // 20, n is at most 10.
  const int n = std::min<int>(type.channels, count - first);
  const bool hj = reported == IMP_CODE_35951HJ;
  const bool digital_module = reported == IMP_CODE_35951D;

  bool inputs = false;
  for (int j = 0; j < n; ++j) {
    // The enabled flags are refreshed on every call, also when a module is programmed again.
    st.enabled[first + j] = (records[j].a.Flags & DM_AF_ENABLE) ? 1 : 0;
    if (st.enabled[first + j] && !is_output(records[j])) inputs = true;
  }
  // Only a first-time call lists the module, so repeated programming does not add it twice;
  // digital modules are only counted, others go to the fast or slow list by the fast flag of their
  // module word.
  if (inputs && first_time) {
    if (digital_module)
      ++st.digital_count;
    else if (word & imp_module_word::kFastList)
      st.fast_list[st.fast_count++] = index;
    else
      st.slow_list[st.slow_count++] = index;
  }
  if (inputs && imp_send_command(address, "RE") == -1) return -1;
  if (inputs && type.module_class == IMP_CLASS_ANALOGUE && !digital_module) {
    if (imp_send_command(address, "UN%d", set.TemperatureUnits) == -1) {
      debug_print("error %d on UN%d\r\n", errno, set.TemperatureUnits);
      return -1;
    }
    // A per-address integration time is stored one higher than the value sent, and 0 there falls
    // back to the device's IntegrationTime: a stored 3 sends FR2.
    int fr = set.AddressIntegrationTime[index] ? set.AddressIntegrationTime[index] - 1 : set.IntegrationTime;
    if (imp_send_command(address, "FR%d", fr) == -1) {
      debug_print("error %d on FR%d\r\n", errno, fr);
      return -1;
    }
    if (reported != IMP_CODE_35951B) {
      if (imp_send_command(address, "TC%d", (word & imp_module_word::kThermocoupleCheck) ? 1 : 0) == -1) return -1;
      // The first record's hardware mode decides between TE and AM for the whole module.
      const ImpAnalogueHw* hw0 = imp_analogue_hw(&records[0]);
      if (hw0->Mode & IMP_MODE_EXTERNAL_REF) {
        double t = hw0->ExternalReference;
        // The reference is clamped to -30..80 when TemperatureUnits is 0, else to -22..177, before
        // it is sent.
        t = set.TemperatureUnits == 0 ? std::clamp(t, -30.0, 80.0) : std::clamp(t, -22.0, 177.0);
        if (imp_send_command(address, "TE%9.6g", t) == -1) return -1;
      } else if (imp_send_command(address, "AM") == -1) {
        return -1;
      }
    }
  }

  // The 35951H/1J keeps two conversion laws of its own.
  int laws[2] = {-1, -1};
  if (hj) {
    if (imp_send_command(address, "RM0") == -1) return -1;
    int collected = 0;
    // At most two distinct laws are taken, in channel order, from enabled AI channels in law mode;
    // the first is sent as PL1 and the second as PL2, each as six coefficients of 4 bytes.
    for (int j = 0; j < n && collected < 2; ++j) {
      const ChanRecord& r = records[j];
      int law = st.law_index[first + j];
      if (!st.enabled[first + j] || r.a.Type != DM_CHAN_AI || !(imp_analogue_hw(&r)->Mode & IMP_MODE_LAW) || law < 0 ||
          law == laws[0] || law == laws[1])
        continue;
      laws[collected++] = law;
      const ConversionLaw& l = st.laws.laws[static_cast<size_t>(law)];
      const double coefficients[6] = {l.a, l.b, l.c, l.d, l.e, l.f};
      uint8_t data[24];
      for (int c = 0; c < 6; ++c) imp_put_be_float(data + 4 * c, static_cast<float>(coefficients[c]));
      const char* text = collected == 1 ? "PL1" : "PL2";
      if (send_with_data(address, text, data, sizeof data) == -1) return -1;
    }
  }

  bool event_counting = false;
  std::string list1, list2;  // channels driving alarm outputs 1 and 2
  // The loop stops when the scanner stops; the rest of the module then stays unprogrammed, and the
  // module gets no AR.
  for (int j = 0; j < n && s.running && first + j < count; ++j) {
    if (!st.enabled[first + j]) continue;
    const ChanRecord& r = records[j];
    const int ch = j + 1;
    const uint32_t mode_word = imp_analogue_hw(&r)->Mode;
    const uint32_t dmode_word = imp_digital_hw(&r)->DigitalMode;
    if (r.a.Type == DM_CHAN_DO) {
      // Outputs are not programmed here: each enabled output raises its count to one past its
      // channel index, so an AO at index 25 makes ao_count 26.
      acq.do_count = first + j + 1;
      continue;
    }
    if (r.a.Type == DM_CHAN_AO) {
      acq.ao_count = first + j + 1;
      continue;
    }
    int mode = 0;
    int sub_range = 0;
    const int dcode = static_cast<int>((dmode_word & IMP_DMODE_CODE_MASK) >> IMP_DMODE_CODE_SHIFT);
    if (r.a.Type == DM_CHAN_DI) {
      mode = dcode;
      // Alarm-output codes are first programmed as plain digital inputs; their output setup
      // follows further down, once channels 1 to 18 have filled the alarm lists.
      if (mode >= IMP_MODE_ALARM_OUTPUT_FIRST && mode <= IMP_MODE_ALARM_OUTPUT_LAST) mode = IMP_MODE_DIGITAL_INPUT;
      // On channels 19 and 20, GO2 is sent unless the code is 810 or 820, which get GO1 or GO0
      // with a list further down; channel 20 also gets SW0 unless its code is 830 or 850, and HW0
      // unless it is 840 or 850.
      if (hj && (ch == 19 || ch == 20)) {
        if (dcode != 810 && dcode != 820 && imp_send_command(address, "CH%02dGO2", ch) == -1) return -1;
        if (ch == 20) {
          if (dcode != 830 && dcode != 850 && imp_send_command(address, "SW0") == -1) return -1;
          if (dcode != 840 && dcode != 850 && imp_send_command(address, "HW0") == -1) return -1;
        }
      }
    } else {  // analogue input and counter
      // Channels 1 to 18 get PL0 before their mode, and their law number is sent again further
      // down.
      if (hj && ch <= 18 && imp_send_command(address, "CH%02dPL0", ch) == -1) return -1;
      const int code = imp_mode_code(mode_word);
      if ((reported == IMP_CODE_35952A || reported == IMP_CODE_35952B) && code >= IMP_MODE_EVENT_FIRST &&
          code <= IMP_MODE_EVENT_LAST)
        event_counting = true;
      sub_range = imp_sub_range(mode_word);
      // The mode sent is the mode code plus the sub-range, translated for the 35951H/1J.
      // IMP_MODE_USER_TC2 instead sends MO3A with the sub-range as one digit.
      mode = code + sub_range;
      if (hj) mode = imp_translate_hj_mode(mode);
    }
    int sent = mode == IMP_MODE_USER_TC2 ? imp_send_command(address, "CH%02dMO3A%01d", ch, sub_range)
                                         : imp_send_command(address, "CH%02dMO%03d", ch, mode);
    if (sent == -1) return -1;
    const int code = imp_mode_code(mode_word);
    // Only the period and one-shot counter modes get a time base.
    if (r.a.Type == DM_CHAN_CI && (code == IMP_MODE_PERIOD || code == IMP_MODE_ONE_SHOT) &&
        imp_send_command(address, "CH%02dTI%d", ch, imp_time_base(mode_word)) == -1)
      return -1;
    if (r.a.Type == DM_CHAN_DI && imp_send_command(address, "CH%02dRA%d", ch, imp_digital_range(dmode_word)) == -1)
      return -1;
    if (r.a.Type == DM_CHAN_CI && imp_send_command(address, "CH%02dRA%d", ch, imp_counter_range(mode_word)) == -1)
      return -1;
    if (hj && ch <= 18 && (r.a.Type == DM_CHAN_AI || r.a.Type == DM_CHAN_CI)) {
      // The loop-resistance members are counted only at first programming, as the scan lists are.
      if (first_time && code >= IMP_MODE_LOOP_FIRST && code <= IMP_MODE_LOOP_LAST &&
          (mode_word & IMP_MODE_LOOP_RESISTANCE))
        ++st.loop_resistance_count;
      char text[16];
      snprintf(text, sizeof text, "CH%02dUC", ch);
      if (send_two_floats(address, text, r.a.Gain, r.a.Offset, (r.a.Flags & DM_AF_SCALING_ENABLE) ? "1" : "0") == -1)
        return -1;
      int law = st.law_index[first + j];
      // The channel gets 1 or 2 for the law held as PL1 or PL2, and 0 when it has no law or its
      // law did not get one of the two places.
      const int number = law < 0 ? 0 : law == laws[0] ? 1 : law == laws[1] ? 2 : 0;
      if (imp_send_command(address, "CH%02dPL%1d", ch, number) == -1) return -1;
      snprintf(text, sizeof text, "CH%02dLL", ch);
      if (send_two_floats(address, text, r.a.LowAlarmLimit, r.a.LowAlarmDeadband) == -1) return -1;
      snprintf(text, sizeof text, "CH%02dHL", ch);
      if (send_two_floats(address, text, r.a.HighAlarmLimit, r.a.HighAlarmDeadband) == -1) return -1;
      const bool low = r.a.Flags & DM_AF_LOW_ALARM_ENABLE, high = r.a.Flags & DM_AF_HIGH_ALARM_ENABLE;
      char low_item[4], high_item[4];
      snprintf(low_item, sizeof low_item, "%02dL", ch);
      snprintf(high_item, sizeof high_item, "%02dH", ch);
      // Items such as "05L" or "12H" are collected for enabled alarms routed to output 1 or 2.
      // Channels 19 and 20 come after 1 to 18, so the lists are complete when they are sent.
      if (low && (mode_word & IMP_MODE_LOW_ALARM_OUT1)) list1 += low_item;
      if (high && (mode_word & IMP_MODE_HIGH_ALARM_OUT1)) list1 += high_item;
      if (low && (mode_word & IMP_MODE_LOW_ALARM_OUT2)) list2 += low_item;
      if (high && (mode_word & IMP_MODE_HIGH_ALARM_OUT2)) list2 += high_item;
    }
    if (hj && (ch == 19 || ch == 20) && r.a.Type == DM_CHAN_DI && dcode >= IMP_MODE_ALARM_OUTPUT_FIRST &&
        dcode <= IMP_MODE_ALARM_OUTPUT_LAST) {
      const char* list = ch == 19 ? list1.c_str() : list2.c_str();
      if (dcode == 810 && imp_send_command(address, "CH%02dGO1%s", ch, list) == -1) return -1;
      if (dcode == 820 && imp_send_command(address, "CH%02dGO0%s", ch, list) == -1) return -1;
      if (ch == 20 && (dcode == 830 || dcode == 850) && imp_send_command(address, "HW1") == -1) return -1;
    }
  }
  // A module without enabled inputs ends here: no AR, no continuous entry, no EV.
  if (!s.running || !inputs) return 0;
  if (imp_send_command(address, "AR") == -1) return -1;
  if (set.ContinuousScanning) {
    ContinuousReadEntry& e = st.continuous[index];
    e.address = static_cast<uint8_t>(address);
    // The interval is the per-address continuous interval when set, else the fast or slow scan
    // rate by the fast flag of the module word.
    e.interval = set.ContinuousInterval[index] ? set.ContinuousInterval[index]
                 : (word & imp_module_word::kFastList) ? static_cast<uint32_t>(set.FastScanRate)
                                                         : static_cast<uint32_t>(set.SlowScanRate);
    if (!digital_module && imp_send_command(address, "CO") == -1) return -1;
  }
  // EV is sent only on interface type 1 and only to 35952A/B modules: 1 when any enabled channel
  // is in an event-counting mode.
  if (set.InterfaceType == 1 && (reported == IMP_CODE_35952A || reported == IMP_CODE_35952B) &&
      imp_send_command(address, "EV%d", event_counting ? 1 : 0) == -1)
    return -1;
  return 0;
}

int configure_imp(Scanner& s, int kind) {
  Acquisition& acq = acquisition(s);
  ImpState& st = imp_state();
  ImpDeviceSettings& set = acq.settings;
  const KindState& k = acq.kinds[kind];
  // At most IMP_MAX_CHANNELS records are used, and the address count follows from that number.
  const int count = std::min(k.count, IMP_MAX_CHANNELS);
  const ChanRecord* records = k.records;
  const int addresses = imp_address_count(count);

  // The programming state starts afresh; the path stays.
  int path = st.path;
  char prefix[2];
  memcpy(prefix, st.prefix, 2);
  // Assigning a fresh ImpState clears the module codes, lists, schedules, continuous table and the
  // missing-module search; only the open path and the prefix are carried over.
  st = ImpState();
  st.path = path;
  memcpy(st.prefix, prefix, 2);
  // The output counts follow the channels programmed now.
  acq.ao_count = 0;
  acq.do_count = 0;
  if (load_channel_laws(st.laws, ".", count, records, st.law_index) == -1) return -1;
  // When only the fast rate is set, the slow rate takes its value.
  if (set.FastScanRate && set.SlowScanRate == 0) set.SlowScanRate = set.FastScanRate;

  int configured_modules = 0;
  for (int i = 0; i < addresses; ++i) {
    const uint32_t word = set.ModuleWord[i];
    if (module_code_of(word) == 0) continue;
    const int n = imp_module_type(module_code_of(word)).channels;
    // The channels of address index i start at record i*20. One enabled record marks the module
    // configured, and the break counts each module once.
    for (int j = 0; j < n && i * 20 + j < count; ++j)
      if (records[i * 20 + j].a.Flags & DM_AF_ENABLE) {
        st.configured[i] = 1;
        ++configured_modules;
        break;
      }
  }

  const int iface = set.InterfaceType;
  int r = 0;
  // Type 1 broadcasts ST, and type 2 sends it to the configured modules only. Type 0 asks each
  // module in the loop below.
  if (iface == 1)
    r = imp_send_command(IMP_BROADCAST, "ST");
  else if (iface == 2)
    r = imp_send_to_present(st.configured, "ST", 3);
  if (r == -1) {
    debug_print("error %d on ST 0\r\n", errno);
    return -1;
  }
  const uint64_t start = dm_GetTickCount64();
  // After a broadcast (card, Ethernet) every module heard the question at
  // once: when the line stayed silent for kBroadcastSilenceMs since it, or
  // since the last reply, the modules still missing are each looked for
  // once, not waited for one after the other.
  uint64_t last_heard = start;
  int answered = 0;
  for (int i = 0; i < addresses; ++i) {
    if (!st.configured[i]) continue;
    if (iface == 0 && imp_send_command(i + 1, "ST") == -1) {
      debug_print("error %d on ST 0\r\n", errno);
      continue;
    }
    const uint64_t now = dm_GetTickCount64();
    int64_t timeout = 2000;
    // Types 0 and 2 share a budget of 1000 ms per configured module from the start: with 3 modules
    // and 1200 ms gone, 1800 ms are left. Type 1 waits 2000 ms per module.
    if (iface != 1) timeout = static_cast<int64_t>(configured_modules) * 1000 - static_cast<int64_t>(now - start);
    if (iface != 0)
      timeout = std::min<int64_t>(timeout, kBroadcastSilenceMs - static_cast<int64_t>(now - last_heard));
    int code = 0;
    if (await_status(s, st.path, i, &code, timeout) == -1) {
      debug_print("error %d getting module info for %d\r\n", errno, i + 1);
      code = 0;
    }
    // A code outside 1..255 counts as silence, the same as no answer.
    st.module_codes[i] = static_cast<uint8_t>(code < 0 || code > 255 ? 0 : code);
    if (st.module_codes[i] == 0) {
      count_silent_module(i + 1);
    } else {
      last_heard = dm_GetTickCount64();
      // Only an answer with the configured module code counts toward `answered`; other answers
      // still move the silence window.
      if (module_code_of(set.ModuleWord[i]) == st.module_codes[i]) ++answered;
    }
  }
  // Nothing to program: fail now rather than after the programming's waits.
  if (answered == 0) return nothing_programmed(s, st, addresses, configured_modules);

  if (iface == 2) {
    uint8_t present[IMP_MAX_ADDRESS] = {};
    // Digital modules are left out of DI on type 2; the other types broadcast DI and then RE to
    // all.
    for (int i = 0; i < addresses; ++i)
      present[i] = st.module_codes[i] != 0 && st.module_codes[i] != IMP_CODE_35951D;
    r = imp_send_to_present(present, "DI", IMP_NO_BLOCK);
  } else {
    r = imp_send_command(IMP_BROADCAST, "DI");
    if (r != -1) r = imp_send_command(IMP_BROADCAST, "RE");
  }
  if (r == -1) {
    debug_print("error %d on DI\r\n", errno);
    return -1;
  }
  // The modules get 2 s after DI before their programming starts.
  pause_ms(2000);

  int programmed = 0;
  for (int i = 0; i < addresses && s.running; ++i) {
    if (st.module_codes[i] == 0) continue;
    if (program_module(s, set, i, i * 20, records + i * 20, 1) == -1) {
      debug_print("error %d on configure_imp\r\n", errno);
      return -1;
    }
    const int configured_code = module_code_of(set.ModuleWord[i]);
    if (configured_code != 0 && configured_code == st.module_codes[i]) ++programmed;
    // After a 35952B the following address index is not programmed.
    if (st.module_codes[i] == IMP_CODE_35952B) ++i;
  }
  // A stop during programming returns 0 at once, with no schedules built.
  if (!s.running) return 0;
  if (programmed == 0) return nothing_programmed(s, st, addresses, configured_modules);
  struct stat info;
  // The strain-gauge references are applied only when init_refs.bin exists in the working folder.
  if (stat("init_refs.bin", &info) == 0 && apply_initial_references(s, count, records) == -1) return -1;

  // Schedules, from the scanner's own settings; periods out of order are
  // refused rather than scheduled with a zero divisor.
  if (!set.ContinuousScanning && st.fast_count == 0) set.FastScanRate = set.SlowScanRate;
  if (const char* why = check_scan_periods(set, !set.ContinuousScanning && st.slow_count > 0,
                                           st.loop_resistance_count > 0)) {
    snprintf(acq.scan_status_text, sizeof acq.scan_status_text, "%s", why);
    debug_print("%s\r\n", why);
    errno = EINVAL;
    return -1;
  }
  build_schedule(st.slow_schedule, st.slow_count, set.SlowScanRate, set.FastScanRate);
  build_schedule(st.loop_schedule, st.loop_resistance_count, set.LoopResistanceScanRate, set.FastScanRate);
  pause_ms(1000);

  if (set.ContinuousScanning) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The wait reaches the next whole second: 300 ms past it waits 700 ms, and exactly on it waits
    // nothing.
    pause_ms(now.tv_nsec / 1000000 ? 1000 - now.tv_nsec / 1000000 : 0);
    // The first continuous results are due 2 s after the whole second, and that time is taken
    // before TR is sent.
    const uint64_t t = dm_GetTickCount64() + 2000;
    if (imp_send_command(IMP_BROADCAST, "TR") == -1) {
      debug_print("error %d on FR\r\n", errno);
      return -1;
    }
    const uint64_t ft = dm_FileTimeNow();
    // Every address with a configured type and an answer gets the same first-read tick and file
    // time; the index after a 35952B is skipped as in the programming loop.
    for (int i = 0; i < addresses; ++i) {
      if (module_code_of(set.ModuleWord[i]) == 0 || st.module_codes[i] == 0) continue;
      st.continuous[i].last_read = t;
      st.continuous[i].last_read_time = ft;
      if (st.module_codes[i] == IMP_CODE_35952B) ++i;
    }
  }
  return 0;
}
