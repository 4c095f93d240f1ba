// The device commands as far as they are built: the spine runs for real
// (identification, signals, command loop, error entry), while configuration
// loading, module programming, the scan pass and output saving are not
// built yet. Each operation here says so in what it does: nothing is
// loaded, programmed or published.
#include "spine_commands.h"

namespace {

void none(Scanner&) {}
int succeed(Scanner&) { return 0; }
int initialise(Scanner& s, int) {
  begin_command(s);
  end_command(s);
  return 0;
}
int scan(Scanner&, int) { return 0; }
bool never_due(Scanner&) { return false; }
void reset_states(Scanner&, int) {}

const DeviceCommands kSpineCommands = {
    .create_debug_output = none,
    .setup_status_channels = none,
    .load_configuration = succeed,
    .initialise_device = initialise,
    .reconfigure_device = succeed,
    .initialise_values = succeed,
    .reset_counters = succeed,
    .scan_device = scan,
    .output_save_due = never_due,
    .save_outputs = succeed,
    .reset_channel_states = reset_states,
    .close_device_path = none,
    .release_working_arrays = none,
    .shutdown_status_channels = none,
};

}  // namespace

const DeviceCommands& spine_commands() { return kSpineCommands; }
