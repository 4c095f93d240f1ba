// The scanner's device commands as the command loop calls them.
#include "scanner_commands.h"

#include <cstring>

#include "acquisition.h"
#include "debug_output.h"
#include "dm/signals.h"
#include "imp/link.h"
#include "imp/link_sink.h"
#include "imp_device.h"
#include "scan_pass.h"
#include "status_channels.h"

namespace {

void open_debug(Scanner& s) {
  char name[13] = {0};
  memcpy(name, s.device->DeviceName, 12);
  debug_open(name);
  imp_set_link_sink(&scanner_link_sink());
}

// The device's driver status table prefix, "" when it has none.
const char* status_prefix(const Scanner& s) {
  for (int i = 0; i < dm_DeviceCount(); ++i)
    if (dm_DeviceAt(i) == s.device) return dm_DeviceStatusPrefix(i);
  return "";
}

void setup_status(Scanner& s) { setup_status_channels(*s.device, status_prefix(s)); }
void shutdown_status(Scanner&) { shutdown_status_channels(); }

// Between commands an open Ethernet path's socket is watched in the same
// wait as the signals (the thread that runs the passes reads both).
void idle_wait(Scanner&) {
  int due = -1;
  const int fd = imp_idle_watch(&due);
  if (fd >= 0)
    dm_SignalWaitWith(0, fd, due, imp_idle_input);
  else
    dm_SignalWaitTicks(0);
}

int load(Scanner& s) {
  acquisition(s).routines = kKindRoutines;
  int r = load_configuration(s);
  if (r == -1) return -1;
  // Set up again now that the device record holds the settings (the port
  // text of the ST states) and shows the scanner running.
  if (status_prefix(s)[0]) setup_status(s);
  return r;
}

const DeviceCommands kCommands = {
    .create_debug_output = open_debug,
    .setup_status_channels = setup_status,
    .load_configuration = load,
    .initialise_device = initialise_device,
    .reconfigure_device = reconfigure_device,
    .initialise_values = initialise_values,
    .reset_counters = reset_counters,
    .scan_device = scan_device,
    .output_save_due = output_save_due,
    .save_outputs = save_outputs,
    .reset_channel_states = reset_channel_states,
    .close_device_path = close_device_path,
    .release_working_arrays = release_working_arrays,
    .shutdown_status_channels = shutdown_status,
    .idle_wait = idle_wait,
};

}  // namespace

const DeviceCommands& scanner_commands() { return kCommands; }
