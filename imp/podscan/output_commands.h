// Output writes and the channel commands of the server's requests.
#pragma once
#include "imp/device_settings.h"

struct Scanner;

// Refreshes the watchdog of the IMP at `index` when it has one. 0 / -1.
int refresh_watchdog(Scanner& s, const ImpDeviceSettings& settings, int index);
// Reset-counter and initialise commands for the AI channels. 0 / -1.
int send_reset_counter_commands(Scanner& s);
int send_initialise_commands(Scanner& s);
