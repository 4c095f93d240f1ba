// Event buffers of the event-capable IMPs and the event log file.
#pragma once
#include "imp/device_settings.h"

struct Scanner;

// Reads and logs the event buffer of the IMP at `index` when it has one.
// 0 / -1 with errno.
int drain_event_buffer(Scanner& s, const ImpDeviceSettings& settings, int index);
// Closes the event log file if it is open.
void close_event_log();
