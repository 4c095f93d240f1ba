// The device commands of the command loop: initialise with its retry,
// reconfigure, initialise values, reset counters, reset of the channel
// states, and the periodic saving of output values.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "acquisition.h"
#include "dm/config.h"
#include "dm/driver_error.h"
#include "dm/lasterror.h"
#include "dm/saved_values.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "imp_device.h"
#include "output_commands.h"
#include "scanner.h"

namespace {

bool status_prefix_present(const Scanner& s) {
  for (int i = 0; i < dm_DeviceCount(); ++i)
    if (dm_DeviceAt(i) == s.device) return dm_DeviceStatusPrefix(i)[0] != 0;
  return false;
}

// Reads the device settings and the channel files again (a channel file
// only when it changed) and sets up the driver status channels anew. A
// file that cannot be read ends the scanner.
void reload_configuration(Scanner& s) {
  Acquisition& a = acquisition(s);
  if (dm_ReadConfigHere(&a.settings, sizeof a.settings) != 0) {
    report_failure("CAN'T READ CONFIGURATION -%04d");
    terminate_scanner(s, errno);
  }
  memcpy(s.device->Settings, &a.settings, sizeof a.settings);
  if (modules_fit_table(s) != 0) terminate_scanner(s, errno);
  load_save_settings(s);
  if (status_prefix_present(s)) s.commands->setup_status_channels(s);
  for (int kind = 0; kind < KIND_COUNT && s.running; ++kind) {
    KindState& k = a.kinds[kind];
    if (!k.attached) continue;
    int r = read_channel_file(s, kind);
    if (r == -1) {
      report_failure("CAN'T READ CONFIGURATION -%04d");
      terminate_scanner(s, errno);
    }
    if (r > 0) {
      load_alarm_work(k);
      if (k.references)
        for (int i = 0; i < k.count; ++i) {
          const ChanRecord& rec = k.records[i];
          if (!(rec.a.Flags & DM_AF_ENABLE) || (rec.a.Type != DM_CHAN_AI && rec.a.Type != DM_CHAN_CI) ||
              !(rec.a.Flags & DM_AF_REFERENCE_ENABLE))
            k.references[i] = 0.0f;
        }
    }
  }
}

}  // namespace

void report_init_message(Scanner& s) {
  Acquisition& a = acquisition(s);
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (a.message_reported_at >= 0 && now - a.message_reported_at < 10) return;
  a.message_reported_at = now;
  dm_ReportDriverText(a.scan_status_text);
}

void reset_channel_states(Scanner& s, int code) {
  Acquisition& a = acquisition(s);
  if (s.device) s.device->LastScanDuration = 0;
  for (KindState& k : a.kinds) {
    if (!k.attached || dm_LockTable(k.value_table) != 0) continue;
    auto* v = reinterpret_cast<ValueTableData*>(dm_TableData(k.value_table));
    v->DriverStatus = static_cast<int16_t>(code);
    v->ScanDuration = 0;
    for (int i = 0; i < k.count; ++i) {
      k.published_status[i] = (k.published_status[i] & ~0x842u) | 0x020u;
      memcpy(k.published_paths + PATH_DESCRIPTOR_SIZE * i, &PATH_DESCRIPTOR_UNSET, 2);
    }
    if (k.status) memcpy(k.status, k.published_status, 4u * static_cast<size_t>(k.count));
    // The statuses changed behind the pass's back: it judges every channel again.
    if (k.unsettled) std::fill(k.unsettled.get(), k.unsettled.get() + k.count, 1u);
    k.unsettled_count = k.count;
    k.off_settled = false;
    dm_NotifyTable(k.value_table, 0);
    dm_UnlockTable(k.value_table);
    // The private descriptors start over too.
    if (k.paths)
      for (int i = 0; i < k.count; ++i) memcpy(k.paths.get() + PATH_DESCRIPTOR_SIZE * i, &PATH_DESCRIPTOR_UNSET, 2);
    k.all_paths_changed = true;
  }
  errno = code;
}

int initialise_device(Scanner& s, int code) {
  Acquisition& a = acquisition(s);
  begin_command(s);
  // What this start's first pass finds is reported at once, however soon
  // after the last report of an earlier run it comes.
  a.message_reported_at = -1;
  bool done = false;
  std::string failure = dm_CurrentDriverError();  // what the failure that led here, or the last attempt, left
  while (!done && s.running) {
    // A reconfigure asked for while the device cannot be initialised is
    // met here: the next attempt uses the configuration as it is now.
    const ImpDeviceSettings before = a.settings;
    if (s.reconfigure_requested.exchange(0)) reload_configuration(s);
    reset_channel_states(s, code);
    bool ok = keep_device_path(s, before) || open_device_path(s) != -1;
    for (int kind = 0; ok && kind < KIND_COUNT && s.running; ++kind)
      if (a.kinds[kind].attached && a.routines[kind].configure(s, kind) == -1) {
        ok = false;
        // Nothing valid is published until this succeeds: the operator
        // sees why, also when the modules merely stayed silent.
        if (!a.scan_status_text[0])
          snprintf(a.scan_status_text, sizeof a.scan_status_text, "CAN'T CONFIGURE IMPS -%04d", errno & 0xfff);
      }
    // The first pass belongs to the attempt: its duties (every channel
    // judged, warnings announced again, every output written) are done only
    // by a first pass that succeeds, so a failed one fails the attempt.
    if (ok && s.running) {
      compute_fastest_rate(s);
      if (s.commands->scan_device(s, 1) != -1) {
        done = true;
        break;
      }
      if (!s.running) break;
      // The next attempt stamps this pass's error into the tables.
      code = errno;
      report_failure("CAN'T SCAN DEVICE -%04d");
    } else {
      if (!s.running) break;
      if (dm::last_error() == DM_ERROR_XML_PARSE)
        dm_ReportDriverText(dm_GetXmlErrorText());
      else
        report_init_message(s);
    }
    failure = dm_CurrentDriverError();
    dm_SignalWait(1000);
  }
  end_command(s);
  // The failure an earlier attempt reported is over once a pass succeeded;
  // an error the pass itself found stays, and a stop clears nothing.
  if (done && !failure.empty() && failure == dm_CurrentDriverError()) dm_ClearDriverError();
  return 1;
}

int reconfigure_device(Scanner& s) {
  Acquisition& a = acquisition(s);
  begin_command(s);
  const ImpDeviceSettings before = a.settings;
  reload_configuration(s);
  // Another interface, port, host or S-Net: the modules are programmed over
  // a path opened with the new settings, never over the old one. A path
  // that does not open fails the command, and the device is initialised
  // again (with the new settings) until it opens.
  if (path_settings_changed(s, before, a.settings) && open_device_path(s) == -1) return -1;
  int sum = 0;
  for (int kind = 0; kind < KIND_COUNT && s.running; ++kind)
    if (a.kinds[kind].attached) sum += a.routines[kind].configure(s, kind);
  if (sum != 0) return -1;
  if (compute_fastest_rate(s) == -1) return -1;
  if (s.commands->scan_device(s, 1) == -1) return -1;
  end_command(s);
  return 0;
}

int reset_counters(Scanner& s) {
  begin_command(s);
  if (send_reset_counter_commands(s) == -1) return -1;
  if (s.commands->scan_device(s, 0) == -1) return -1;
  end_command(s);
  return 0;
}

int initialise_values(Scanner& s) {
  Acquisition& a = acquisition(s);
  begin_command(s);
  if (a.kinds[KIND_AI].attached) {
    if (recompute_references(s, KIND_AI) == -1) return -1;
    if (send_initialise_commands(s) == -1) return -1;
  }
  if (a.kinds[KIND_CI].attached && recompute_references(s, KIND_CI) == -1) return -1;
  if (s.commands->scan_device(s, 0) == -1) return -1;
  end_command(s);
  return 0;
}

bool output_save_due(Scanner& s) {
  Acquisition& a = acquisition(s);
  if (!a.save_enabled) return false;
  int64_t diff = dm_StampDiffMs(dm_Now(), a.next_save);
  return diff > 0 || diff < -static_cast<int64_t>(a.save_period);
}

int save_outputs(Scanner& s) {
  Acquisition& a = acquisition(s);
  if (a.save_enabled) {
    // Reschedule: after a jump of the clock start afresh, else keep the grid.
    TimeStamp now = dm_Now();
    int64_t diff = dm_StampDiffMs(now, a.next_save);
    int64_t period = a.save_period;
    if (diff < -period || diff > 2 * period || period <= 0) {
      a.next_save = dm_StampAddMs(now, period);
    } else {
      while (dm_StampDiffMs(a.next_save, now) <= 0) a.next_save = dm_StampAddMs(a.next_save, period);
    }
  }
  KindState& ai = a.kinds[KIND_AI];
  if (!s.device || !s.device->TablePrefixes[0] || !ai.attached) return 0;
  std::string device(s.device->DeviceName, strnlen(s.device->DeviceName, 12));
  // A change mark goes only once its values are on disk: a failed write
  // is tried again at the next due save.
  int error = 0;
  if (a.ao_count != 0 && a.changed[DM_CHAN_AO] && ai.published_values) {
    if (dm_WriteSavedValues(device.c_str(), DM_CHAN_AO, reinterpret_cast<const uint32_t*>(ai.published_values),
                            ai.records, ai.count) == 0)
      a.changed[DM_CHAN_AO] = 0;
    else
      error = errno;
  }
  if (a.do_count != 0 && a.changed[DM_CHAN_DO]) {
    if (dm_WriteSavedValues(device.c_str(), DM_CHAN_DO, ai.published_status, ai.records, ai.count) == 0)
      a.changed[DM_CHAN_DO] = 0;
    else if (error == 0)
      error = errno;
  }
  if (error == 0) return 0;
  errno = error;
  return -1;
}
