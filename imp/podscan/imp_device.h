// The IMP side of the scanner's device commands: the S-Net path, module
// programming and the reading cycle of the AI kind.
#pragma once

#include "imp/device_settings.h"

struct Scanner;

// Opens the S-Net path of the device settings; on failure leaves the
// device status message ("CAN'T INITIALISE DEVICE -%04d" or "Interface
// IDs do not match"). The path (>= 0) / -1.
int open_device_path(Scanner& s);
void close_device_path(Scanner& s);
// Whether `next` names another S-Net interface (type, port, host, S-Net,
// interface identifier check) than `open`, the settings of the path opened
// last, or no path is open: the path must then be opened anew.
bool path_settings_changed(const Scanner& s, const ImpDeviceSettings& open, const ImpDeviceSettings& next);
// Another attempt to initialise the device keeps the open path when its
// settings did not change since `open` and its interface still answers:
// only a connection that is gone is opened anew, with the interface's
// fixed waits. The device status message starts afresh as at an opening.
// True when the path was kept.
bool keep_device_path(Scanner& s, const ImpDeviceSettings& open);
// Configure routine of the AI kind: loads the laws and programs every
// configured module. 0 / -1 with errno.
int configure_imp(Scanner& s, int kind);
// Read routine of the AI kind: one IMP reading cycle. 0 readings present,
// 2 nothing new (continuous scanning, no IMP due), -1 failure.
int read_imp_cycle(Scanner& s, int kind);
// Puts the detected modules and the published scan period into the device
// record's settings after programming. 0.
int compute_fastest_rate(Scanner& s);
