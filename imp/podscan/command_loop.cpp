// The command loop: one request per iteration, in a fixed priority
// (reconfigure, initialise values, reset counters, scan, output saving),
// with signal delivery held while the request flags are inspected.
#include <cerrno>
#include <cstring>
#include <string>

#include "debug_output.h"
#include "dm/config.h"
#include "dm/driver_error.h"
#include "dm/lasterror.h"
#include "dm/scan_phase.h"
#include "dm/signals.h"
#include "pass_times.h"
#include "scanner.h"

namespace {

int32_t fast_scan_period(const DeviceRecord* d) {
  int32_t period;
  memcpy(&period, d->Settings, sizeof period);
  return period;
}

// Writes to the debug output how many messages on the mailslot were dropped
// for not being signals since the last look.
void trace_dropped_messages(uint32_t& seen) {
  const uint32_t dropped = dm_SignalsDropped();
  if (dropped == seen) return;
  debug_print("mailslot messages dropped, not 4-byte signals: %u (%u in all)\r\n", dropped - seen, dropped);
  seen = dropped;
}

}  // namespace

void begin_command(Scanner& s) {
  void* table = dm_OpenSharedTable("dm_device");
  dm_LockTable(table);
  s.device->CommandInProgress = 1;
  dm_UnlockTable(table);
}

void end_command(Scanner& s) {
  // A process that takes its signals itself takes those that arrived during
  // the command now, so that they count as arrived during it.
  dm_SignalTake();
  void* table = dm_OpenSharedTable("dm_device");
  dm_LockTable(table);
  s.scans_pending = 0;
  // Scan requests that arrived during the command do not pile up: the next
  // scan is due on the period grid counted from midnight.
  s.device->NextScanDue = dm_AlignStamp(dm_Now(), fast_scan_period(s.device));
  s.device->CommandInProgress = 0;
  dm_UnlockTable(table);
}

void report_failure(const char* format) {
  int e = errno;
  // An XML configuration failure shows its own text instead.
  if (dm::last_error() == DM_ERROR_XML_PARSE)
    dm_ReportDriverText(dm_GetXmlErrorText());
  else
    dm_ReportDriverError(format, e & 0xfff);
  errno = e;
}

void save_outputs_reported(Scanner& s, std::string& failure) {
  if (s.commands->save_outputs(s) == -1) {
    dm_ReportDriverError("CAN'T SAVE OUTPUTS -%04d", errno & 0xfff);
    failure = dm_CurrentDriverError();
  } else if (!failure.empty()) {
    if (failure == dm_CurrentDriverError()) dm_ClearDriverError();
    failure.clear();
  }
}

void run_command_loop(Scanner& s) {
  const DeviceCommands& c = *s.commands;
  uint32_t dropped_seen = 0;
  std::string save_failure;  // the report of the last failed output save
  while (s.running) {
    trace_dropped_messages(dropped_seen);
    dm_SignalHold(1);
    int result = 0;
    bool command = true;
    const char* message = nullptr;
    if (s.reconfigure_requested) {
      s.reconfigure_requested = 0;
      dm_SignalHold(0);
      result = c.reconfigure_device(s);
      message = "CAN'T RECONFIGURE DEVICE -%04d";
    } else if (s.initialise_requested) {
      s.initialise_requested = 0;
      dm_SignalHold(0);
      result = c.initialise_values(s);
      message = "CAN'T INITIALISE VALUES - %04d";
    } else if (s.reset_requested) {
      s.reset_requested = 0;
      dm_SignalHold(0);
      result = c.reset_counters(s);
      message = "CAN'T RESET COUNTERS -%04d";
    } else if (s.scans_pending > 0) {
      --s.scans_pending;
      dm_SignalHold(0);
      if (pass_times_on()) {
        const int32_t period = fast_scan_period(s.device);
        const int32_t phase = dm_ScanPhaseMs(s.device_index, period);
        const TimeStamp signalled = dm_StampAddMs(dm_Now(), -phase);
        pass_times_note(period, pass_due(s.device->NextScanDue, s.scans_pending + 1, signalled, period), phase);
      }
      result = c.scan_device(s, 0);
      message = "CAN'T SCAN DEVICE -%04d";
    } else if (c.output_save_due(s)) {
      dm_SignalHold(0);
      save_outputs_reported(s, save_failure);
      command = false;
    } else {
      // Idle: wait with signals let through until one has been handled.
      if (c.idle_wait)
        c.idle_wait(s);
      else
        dm_SignalWaitTicks(0);
      command = false;
    }
    if (command && result == -1 && s.running) {
      // A failed command is answered by a full re-initialisation that
      // stamps the error into every channel table's driver status.
      int e = errno;
      report_failure(message);
      c.initialise_device(s, e);
    }
  }
}
