// Output writes and channel commands: the writers that the scan pass calls
// under the value table's lock, the watchdog refresh of the reading cycle,
// and the commands of the server's initialise and reset requests.
#pragma once
#include "imp/device_settings.h"

struct Scanner;

// Changed analogue and digital outputs of the "AI" kind sent to the IMPs;
// `first` = 1 rewrites every output (the pass after programming). 0 / -1
// with errno from the link layer.
int write_analogue_outputs(Scanner& s, int first);
int write_digital_outputs(Scanner& s, int first);
// Refreshes the watchdog of the IMP at `index` when it has one. 0 / -1.
int refresh_watchdog(Scanner& s, const ImpDeviceSettings& settings, int index);
// Reset-counter and initialise commands for the AI channels. 0 / -1.
int send_reset_counter_commands(Scanner& s);
int send_initialise_commands(Scanner& s);
