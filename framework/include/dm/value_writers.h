// Writers of output-channel values: they store values and states of the AO
// and DO channels of a value table and, for tables with alarm processing,
// keep each channel's status word up to date against its channel record and
// publish the alarm, warning and event changes (dm/alarms.h).
//
// Channels are 1-based, first..last inclusive. Each writer holds the value
// table's lock for the whole range (and the event table's inside). A range
// outside the table, first channel 0, a table of the wrong width, or a table
// without its configuration table returns -1 with errno and changes nothing;
// so does a write to a table with alarm processing from a thread that is
// inside an alarm batch (EBUSY).
// Messages carry this host's name and the effective user's name.
#pragma once
#include <cstdint>

// Analog outputs (tables of 8 bytes per channel). A channel is written only
// when its value changed, it is disabled or its status is marked invalid.
int dm_WriteAnalogs(const char* prefix, int first, int last, const float* values);
// Every AO channel in the range is written and evaluated.
int dm_WriteAnalogsForced(const char* prefix, int first, int last, const float* values);
// Digital outputs: one 32-bit word per channel, bit 0 = the state. Any table
// width. A channel is written only when its state changed, it is disabled or
// its status is marked invalid.
int dm_WriteDigitals(const char* prefix, int first, int last, const uint32_t* states);
int dm_WriteDigitalsForced(const char* prefix, int first, int last, const uint32_t* states);
// The writer of counters and statistics: every AO channel in the range is
// evaluated and written, never marked invalid; with alarm processing the
// table's subscribers are told except the own process, and the owner gets
// no signal 305. Needs a table with a value area (8 bytes per channel).
int dm_WriteAnalogValues(const char* prefix, int first, int last, const float* values);
