// Output writes and channel commands: the writers that the scan pass calls
// under the value table's lock, the watchdog refresh of the reading cycle,
// the initial reference read, and the IMP side of the server's initialise
// and reset requests.
#pragma once
#include <cstdint>

#include "dm/chanrecord.h"
#include "imp/device_settings.h"

struct Scanner;

// Sends changed analogue outputs of channels 0..count-1 of the AI kind:
// published = what clients requested, working = what was last written.
// `full` = 1 rewrites every output (the pass after programming). After a
// successful send the channel's published and working pairs are exchanged.
// The number of channels written, or -1 with errno from the link layer.
int write_analogue_outputs(int full, int count, const ChanRecord* records, uint32_t* published_status,
                           float* published_values, uint32_t* working_status, float* working_values);
// The same for digital outputs (state in status bit 0).
int write_digital_outputs(int full, int count, const ChanRecord* records, uint32_t* published_status,
                          uint32_t* working_status);

// Every exchange the writers made since begin_output_writes() is recorded,
// so that a pass whose writers failed can put the published and working
// pairs back as they were: the requests stay in the table and the full
// rewrite after re-initialisation sends them.
void begin_output_writes();
void undo_output_writes(uint32_t* published_status, float* published_values, uint32_t* working_status,
                        float* working_values);

// Refreshes the software watchdog of the IMP at `index` when its channel 20
// is one. 0 / -1 with errno.
int refresh_watchdog(Scanner& s, const ImpDeviceSettings& settings, int index);
// The refresh count "SW%d" sends for the IMP at `index`.
int watchdog_refresh_count(const ImpDeviceSettings& settings, int index);
// Reads the 8-byte initial reference of channel `channel` (0..19) of the
// IMP at `index`. 0 / -1 with errno.
int read_initial_reference(int index, int channel, uint8_t* buffer);
// The IMP side of the reset-counters and initialise-values requests: the
// strain-gauge references applied again, or captured afresh. 0 / -1.
int send_reset_counter_commands(Scanner& s);
int send_initialise_commands(Scanner& s);
