// The IMP side of the scanner's device commands: the S-Net path, module
// programming, the reading cycle and the output commands.
#pragma once

struct Scanner;

// Opens the S-Net path of the device settings; on failure leaves the
// device status message ("CAN'T INITIALISE DEVICE -%04d" or "Interface
// IDs do not match"). 0 / -1.
int open_device_path(Scanner& s);
void close_device_path(Scanner& s);
// Configure routine of the AI kind: loads the laws and programs every
// configured module. 0 / -1.
int configure_imp(Scanner& s, int kind);
// Read routine of the AI kind: one IMP reading cycle.
int read_imp_cycle(Scanner& s, int kind);
// Fastest scan rate of the configuration; -1 for a configuration that
// cannot be scheduled.
int compute_fastest_rate(Scanner& s);
// Reset-counter and initialise commands for the AI channels.
int send_reset_counter_commands(Scanner& s);
int send_initialise_commands(Scanner& s);
