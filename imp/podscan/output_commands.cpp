// Placeholder: the output writers and channel commands join later.
#include "output_commands.h"

int write_analogue_outputs(Scanner&, int) { return 0; }
int write_digital_outputs(Scanner&, int) { return 0; }
int refresh_watchdog(Scanner&, const ImpDeviceSettings&, int) { return 0; }
int send_reset_counter_commands(Scanner&) { return 0; }
int send_initialise_commands(Scanner&) { return 0; }
