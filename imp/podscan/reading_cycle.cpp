// The read routine of the AI kind: which IMPs are triggered and read in a
// scan pass (periodic or continuous scanning), the retries of the USB
// interface, and the common tail (event log, error rotation, loop
// resistances).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "acquisition.h"
#include "debug_output.h"
#include "dm/lasterror.h"
#include "dm/value_writers.h"
#include "dm/timestamp.h"
#include "event_capture.h"
#include "imp/channel_mode.h"
#include "imp/link.h"
#include "imp_device.h"
#include "imp_state.h"
#include "output_commands.h"
#include "scanner.h"
#include "status_channels.h"

namespace {

// A loop resistance goes to its destination channel through the framework's
// analogue writer, which deals with that table itself.
int write_loop_resistance(const char prefix[2], int channel, float value) {
  // The two-character prefix gets a terminating NUL, and the writer is given the one-channel range
  // channel..channel.
  const char p[3] = {prefix[0], prefix[1], 0};
  return dm_WriteAnalogs(p, channel, channel, &value);
}


enum Interface { USB = 0, CARD = 1, ETHERNET = 2 };

struct Cycle {
  // One pass's context: the scanner, a snapshot of the device settings, the channel count capped
  // at IMP_MAX_CHANNELS, the kind's records and the tables that decoding writes into.
  Scanner& s;
  const ImpDeviceSettings& dev;  // the device record's copy
  int count;
  const ChanRecord* records;
  ImpReadTarget target;
};

// Re-programs one IMP after a fault. The scanner's own settings carry the
// configured module codes (the device record's copy carries the detected
// ones), so a module of the wrong type is never programmed here.
int reprogram(Cycle& c, int index) {
  // Programs only this IMP, starting at its first channel and its first record.
  return program_module(c.s, acquisition(c.s).settings, index, index * IMP_CHANNELS_PER_ADDRESS,
                        c.records + index * IMP_CHANNELS_PER_ADDRESS, 0);
}

int module_channels(int index) { return imp_module_type(imp_state().module_codes[index]).channels; }

// Flushed trigger of one IMP over the USB interface, three attempts.
int trigger_imp(Cycle& c, int index) {
  const int address = index + 1;
  const int path = imp_state().path;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // One attempt drains the IMP's pending block and then sends TR, and succeeds only if both
    // calls succeed.
    if (imp_drain_block(path, address, 0) != -1 && imp_send_command(address, "TR") != -1) return 0;
    debug_print(">>> RETRYING TR on %d\r\n", address);
    // Re-programming comes after the second failure, or sooner when the last error is
    // IMP_USB_REPROGRAM. A failed re-programming ends the trigger with -1; a third failed attempt
    // does too.
    if ((dm::last_error() == IMP_USB_REPROGRAM || attempt == 1) && reprogram(c, index) == -1) return -1;
  }
  debug_print("error %d on flush/TR %d\r\n", errno, address);
  return -1;
}

// Receive time-out of a periodic read: longer for slow counters.
int receive_timeout(const Cycle& c, int index) {
  // The additions do not add up across channels. USB with a time base 1 period counter and then a
  // time base 3 counter gives 2000, then 6000, then 58000. Ethernet with two time base 2 counters
  // gives 27000, since the second finds t already above 22000. Only channels below c.count are
  // looked at.
  int t = c.dev.InterfaceType == ETHERNET ? 5000 : 2000;
  const int n = module_channels(index);
  for (int k = 0; k < n; ++k) {
    const int g = index * IMP_CHANNELS_PER_ADDRESS + k;
    if (g >= c.count) break;
    const ChanRecord& r = c.records[g];
    if (r.a.Type != DM_CHAN_CI) continue;
    const uint32_t mode = imp_analogue_hw(&r)->Mode;
    const int code = imp_mode_code(mode);
    if (code == 900 && imp_sub_range(mode) == 3) {
      if (t < 12000) t += 12000;
    } else if (code == IMP_MODE_PERIOD) {
      const int tb = imp_time_base(mode);
      if (tb == 1 && t < 4000) t += 4000;
      else if (tb == 2 && t < 22000) t += 22000;
      else if (tb == 3 && t < 52000) t += 52000;
    }
  }
  return t;
}

int allowed_time(int timeout, uint32_t trigger_tick) {
  // The subtraction is done in 32 bits, so the elapsed time stays right across a wrap of the tick.
  // A spent time-out gives 0, never a negative number.
  int64_t elapsed = static_cast<uint32_t>(dm_GetTickCount() - trigger_tick);
  return static_cast<int>(std::max<int64_t>(timeout - elapsed, 0));
}

// A read that failed without a code of its own (the link reports a
// time-out or a stop without one) fails with the cause: the module did not
// answer in time, or the scanner is stopping. Returns -1.
int read_failed(const Cycle& c) {
  if (errno == 0) errno = c.s.running ? ETIMEDOUT : EINTR;
  return -1;
}

// Waits for and reads one IMP's results, decodes them and serves its
// watchdog and event buffer. continuous: the block is read at once.
int read_imp(Cycle& c, int index, uint32_t trigger_tick, uint64_t read_time, bool continuous) {
  ImpState& st = imp_state();
  const int address = index + 1;
  const uint64_t now = dm_GetTickCount64();
  // Reports the time between two reads of this address; the first read only stores its time.
  if (st.previous_read[index]) set_scan_interval(address, static_cast<uint32_t>(now - st.previous_read[index]));
  st.previous_read[index] = now;

  uint8_t block[4 * 32] = {};
  // Four bytes per module channel; the block holds up to 32 channels.
  const int length = 4 * module_channels(index);
  if (continuous) {
    // Modules in continuous mode have their results ready; a 35951D was
    // just triggered and is waited for as in periodic scanning.
    const int timeout = st.module_codes[index] == IMP_CODE_35951D
                            ? std::max(allowed_time(receive_timeout(c, index), trigger_tick), 1)
                            : -1;
    if (imp_read_reply(st.path, address, timeout, 0, block, length) == -1) {
      debug_print("Continuous Receive of %d Error %d\r\n", address, dm::last_error());
      return read_failed(c);
    }
  } else if (c.dev.InterfaceType != USB) {
    const int timeout = receive_timeout(c, index);
    if (imp_read_reply(st.path, address, allowed_time(timeout, trigger_tick), 0, block, length) == -1) {
      debug_print("TR of %d Receive Error %d\r\n", address, dm::last_error());
      return read_failed(c);
    }
    debug_print("TR on %d Suceeded on after %d\r\n", address, static_cast<int>(dm_GetTickCount() - trigger_tick));
  } else {
    // USB reads up to three times. Every attempt takes its time-out from the original trigger
    // tick, so a retry gets only what is left. TR is sent again before the next attempt.
    const int timeout = receive_timeout(c, index);
    int attempt = 0;
    for (;; ++attempt) {
      if (imp_read_reply(st.path, address, allowed_time(timeout, trigger_tick), 0, block, length) != -1) {
        debug_print("TR on %d Suceeded on %d attempt after %d\r\n", address, attempt + 1,
                    static_cast<int>(dm_GetTickCount() - trigger_tick));
        break;
      }
      const int e = errno;
      // A stop ends the wait: no retry, nothing counted or logged.
      if (!c.s.running) {
        errno = e ? e : EINTR;
        return -1;
      }
      // Counted only while the scanner runs; a stop has already returned above.
      count_receive_timeout(1);
      count_status(address, 4, 1);
      debug_print(">>> RETRYING %d Error %d\r\n", address, dm::last_error());
      if ((dm::last_error() == IMP_USB_REPROGRAM || attempt == 1) && reprogram(c, index) == -1) return -1;
      if (attempt == 2) {
        errno = e;
        return read_failed(c);
      }
      (void)imp_send_command(address, "TR");
    }
  }
  // Decode, watchdog refresh and event drain run in this order, and the first -1 ends the read.
  // The drain gets a freshly computed time-out.
  decode_results(c.dev, index, c.records, c.count, c.target, block, read_time);
  if (refresh_watchdog(c.s, c.dev, index) == -1) return -1;
  if (drain_event_buffer(c.s, c.dev, index, receive_timeout(c, index)) == -1) return -1;
  return 0;
}

// The index-th loop-resistance channel in channel order, or -1.
int loop_channel(const Cycle& c, int wanted) {
  const ImpState& st = imp_state();
  const ImpDeviceSettings& own = acquisition(c.s).settings;
  int seen = 0;
  for (int g = 0; g < c.count && g < IMP_MAX_CHANNELS; ++g) {
    const int index = g / IMP_CHANNELS_PER_ADDRESS, ch = g % IMP_CHANNELS_PER_ADDRESS + 1;
    // Only channels 1 to 18 of an IMP whose detected and configured codes are both 35951HJ count,
    // and only when enabled. `wanted` is 0-based, and -1 comes back when fewer channels qualify.
    if (ch > 18 || st.module_codes[index] != IMP_CODE_35951HJ ||
        imp_module_word_code(own.ModuleWord[index]) != IMP_CODE_35951HJ || !st.enabled[g])
      continue;
    const ChanRecord& r = c.records[g];
    const uint32_t mode = imp_analogue_hw(&r)->Mode;
    const int code = imp_mode_code(mode);
    if (r.a.Type != DM_CHAN_AI || code < IMP_MODE_LOOP_FIRST || code > IMP_MODE_LOOP_LAST ||
        !(mode & IMP_MODE_LOOP_RESISTANCE))
      continue;
    if (seen++ == wanted) return g;
  }
  return -1;
}

int common_tail(Cycle& c) {
  ImpState& st = imp_state();
  close_event_log();
  if (look_for_missing_module(c.s) == -1) return -1;
  rotate_error_text(c.s, c.count, c.records, c.target.paths);
  const int n = st.loop_resistance_count;
  // Loop-resistance channels are served in turn, as many as the schedule allows this pass, with
  // `next` moving round the n members.
  const int served = schedule_serve(st.loop_schedule, n);
  for (int m = 0; m < served; ++m) {
    const int member = st.loop_schedule.next;
    st.loop_schedule.next = (member + 1) % n;
    const int g = loop_channel(c, member);
    if (g < 0) continue;
    const int address = imp_address_of(g);
    char command[16];
    snprintf(command, sizeof command, "CH%02dLR", imp_channel_of(g));
    debug_print("%s\r\n", command);
    uint8_t reply[10];
    // Bytes 6 to 9 of the reply hold a big-endian float, built into a host word and copied into a
    // float. An error reading is not written but is still printed. A failed write is only logged
    // and the pass goes on.
    if (imp_transact(st.path, address, command, 3, reply, sizeof reply) == -1) return -1;
    const uint32_t bits = static_cast<uint32_t>(reply[6]) << 24 | static_cast<uint32_t>(reply[7]) << 16 |
                          static_cast<uint32_t>(reply[8]) << 8 | reply[9];
    float value;
    memcpy(&value, &bits, 4);
    const ImpAnalogueHw* hw = imp_analogue_hw(&c.records[g]);
    if (!imp_is_error_reading(bits) && write_loop_resistance(hw->LoopResPrefix, hw->LoopResChannel, value) == -1)
      debug_print("error %d writing loop resistance to %1.2s%d\r\n", errno, hw->LoopResPrefix, hw->LoopResChannel);
    debug_print("%6.6s%02x%02x%02x%02x WRITE %f to %1.2s%d\r\n", reinterpret_cast<const char*>(reply), reply[6],
                reply[7], reply[8], reply[9], static_cast<double>(value), hw->LoopResPrefix, hw->LoopResChannel);
  }
  return 0;
}

int periodic_cycle(Cycle& c) {
  ImpState& st = imp_state();
  const int iface = c.dev.InterfaceType;
  // Over USB each IMP is triggered at once. Otherwise trigger() only marks it, and one
  // imp_send_to_present sends TR to all marked IMPs afterwards.
  uint8_t present[IMP_MAX_ADDRESS] = {};
  bool any_present = false;
  auto trigger = [&](int index) {
    if (iface == USB) return trigger_imp(c, index);
    present[index] = 1;
    any_present = true;
    return 0;
  };
  const int n = st.slow_count;
  // With both lists in use, only the slow IMPs due this pass, counted from `next`, are triggered,
  // together with every fast IMP. Without the mix, a card with no mix broadcasts one TR; other
  // interfaces trigger every listed IMP.
  if (n > 0 && st.fast_count > 0) {
    const int due = schedule_due_count(st.slow_schedule, n);
    for (int m = 0; m < due; ++m)
      if (trigger(st.slow_list[(st.slow_schedule.next + m) % n]) == -1) return -1;
    for (int f = 0; f < st.fast_count; ++f)
      if (trigger(st.fast_list[f]) == -1) return -1;
  } else if (iface != CARD) {
    for (int m = 0; m < n; ++m)
      if (trigger(st.slow_list[m]) == -1) return -1;
    for (int f = 0; f < st.fast_count; ++f)
      if (trigger(st.fast_list[f]) == -1) return -1;
  } else if (imp_send_command(IMP_BROADCAST, "TR") == -1) {
    debug_print("error %d on TR 0\r\n", errno);
    return -1;
  }
  if (iface != USB && any_present && imp_send_to_present(present, "TR", iface == CARD ? 0 : IMP_NO_BLOCK) == -1) {
    debug_print("error %d on TR 0\r\n", errno);
    return -1;
  }
  // Taken after every trigger has been sent; each read's time-out counts from this tick.
  const uint32_t trigger_tick = dm_GetTickCount();
  const int served = schedule_serve(st.slow_schedule, n);
  for (int m = 0; m < served; ++m) {
    // Reading starts from the same `next` the triggers started from, and moves it on once per IMP
    // read.
    const int index = st.slow_list[st.slow_schedule.next];
    st.slow_schedule.next = (st.slow_schedule.next + 1) % n;
    if (read_imp(c, index, trigger_tick, dm_FileTimeNow(), false) == -1) {
      close_event_log();
      return -1;
    }
  }
  for (int f = 0; f < st.fast_count; ++f)
    if (read_imp(c, st.fast_list[f], trigger_tick, dm_FileTimeNow(), false) == -1) {
      close_event_log();
      return -1;
    }
  return common_tail(c);
}

// Shorter interval first, then the earlier due tick, then the lower address, so the order is fixed
// for equal entries.
bool due_before(const ContinuousReadEntry& x, const ContinuousReadEntry& y) {
  if (x.interval != y.interval) return x.interval < y.interval;
  if (x.last_read + x.interval != y.last_read + y.interval) return x.last_read + x.interval < y.last_read + y.interval;
  return x.address < y.address;
}

int continuous_cycle(Cycle& c) {
  ImpState& st = imp_state();
  Acquisition& a = acquisition(c.s);
  uint64_t last_done = 0;
  // Rounded down to a multiple of 20 ms: 12345 becomes 12340.
  const uint64_t now = dm_GetTickCount64() / 20 * 20;
  const uint32_t trigger_tick = dm_GetTickCount();
  std::vector<ContinuousReadEntry> due;
  const int addresses = std::min(c.count / IMP_CHANNELS_PER_ADDRESS, IMP_MAX_ADDRESS);
  for (int i = 0; i < addresses; ++i) {
    const int detected = imp_module_word_code(c.dev.ModuleWord[i]);
    const ContinuousReadEntry& e = st.continuous[i];
    if (detected == 0 || e.address == 0 || e.interval == 0) continue;
    if (now >= e.last_read + e.interval) due.push_back(e);
    // The address after a 35952B is not looked at.
    if (detected == IMP_CODE_35952B) ++i;
  }
  // Nothing due: returns 2, not 0, and the common tail is skipped.
  if (due.empty()) return 2;
  std::sort(due.begin(), due.end(), due_before);
  for (size_t k = 0; k < due.size(); ++k) {
    const ContinuousReadEntry& e = due[k];
    const int index = e.address - 1;
    debug_print("Continuous Read of Imp %d at %lld >= %lld + %d\r\n", e.address, static_cast<long long>(now),
                static_cast<long long>(e.last_read), static_cast<int>(e.interval));
    uint32_t triggered_at = trigger_tick;
    // Only a 35951D is triggered here, and its read waits from its own trigger tick; other modules
    // are read at once.
    if (imp_module_word_code(c.dev.ModuleWord[index]) == IMP_CODE_35951D) {
      if (imp_send_command(e.address, "TR") == -1) {
        debug_print("error %d on TR 0\r\n", errno);
        close_event_log();
        return -1;
      }
      triggered_at = dm_GetTickCount();
    }
    // The read is stamped with this IMP's previous read time; then that time and last_read move to
    // this pass.
    if (read_imp(c, index, triggered_at, e.last_read_time, true) == -1) {
      close_event_log();
      return -1;
    }
    st.continuous[index].last_read_time = dm_FileTimeNow();
    st.continuous[index].last_read = now;
    last_done = dm_GetTickCount64();
    // If at least the fastest interval plus 20 ms has passed since the rounded start and IMPs are
    // left, the rest are skipped this pass. The status names the first skipped IMP, or the first
    // and last in sorted order. With a fastest interval of 100, 120 ms already stops.
    if (last_done - now >= static_cast<uint64_t>(st.fastest_interval) + 20 && k + 1 < due.size()) {
      debug_print("Had to Interrupt Continuous Read after reading %d Imps\r\n", static_cast<int>(k + 1));
      if (k + 2 == due.size())
        snprintf(a.scan_status_text, sizeof a.scan_status_text, "Missed Scan on Imp %d", due[k + 1].address);
      else
        snprintf(a.scan_status_text, sizeof a.scan_status_text, "Missed Scan on Imps %d to %d", due[k + 1].address,
                 due.back().address);
      st.last_status_update = static_cast<int64_t>(time(nullptr));
      break;
    }
  }
  if (last_done) debug_print("Continuous Read time took %lld (ms)\r\n", static_cast<long long>(last_done - now));
  return common_tail(c);
}

}  // namespace

int read_imp_cycle(Scanner& s, int kind) {
  Acquisition& a = acquisition(s);
  KindState& k = a.kinds[kind];
  ImpDeviceSettings dev;
  // The device record's settings are copied, so the whole pass works on one snapshot.
  memcpy(&dev, s.device->Settings, sizeof dev);
  Cycle c{s, dev, std::min(k.count, IMP_MAX_CHANNELS), k.records,
          {k.status, k.values, k.paths.get(), k.path_changed.get()}};
  return dev.ContinuousScanning ? continuous_cycle(c) : periodic_cycle(c);
}
