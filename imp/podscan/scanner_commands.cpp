// The scanner's device commands as the command loop calls them.
#include "scanner_commands.h"

#include <cstring>

#include "acquisition.h"
#include "debug_output.h"
#include "imp_device.h"
#include "scan_pass.h"


namespace {

void none(Scanner&) {}

void open_debug(Scanner& s) {
  char name[13] = {0};
  memcpy(name, s.device->DeviceName, 12);
  debug_open(name);
}

int load(Scanner& s) {
  acquisition(s).routines = kKindRoutines;
  return load_configuration(s);
}

const DeviceCommands kCommands = {
    .create_debug_output = open_debug,
    .setup_status_channels = none,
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
    .shutdown_status_channels = none,
};

}  // namespace

const DeviceCommands& scanner_commands() { return kCommands; }
