// Alarm publication: the batch around a table's changes, the alarm and
// warning messages to the alarm processor's mailslot "xalarms", and the
// event and significant-change counts for the loggers and the derived-value
// processor.
//
// A batch belongs to the calling thread. Inside it the table's event table
// is locked; the post and count functions work only inside a batch and for
// a channel index (0-based) below the table's channel count, else they
// return -1 with EINVAL.
#pragma once
#include <cstdint>

#include "dm/alarm_message.h"
#include "dm/tables.h"

constexpr int32_t DM_SIGNAL_LOGGER_BASE = 200000;
constexpr uint32_t DM_SIGNAL_LOGGER_SIGCHANGE = 0x80000000u;
// Event log id of a processor mailslot that cannot be opened.
constexpr int DM_EVENT_MAILSLOT = 103;

// Opens and locks the event table of the value table's prefix and clears the
// counters. -1 when the table has no event table (ENOENT ...), or EBUSY when
// the thread is already inside a batch.
int dm_BeginAlarmBatch(const ValueTableData* table);
// Signals every active logger with changes (200000 + net event count, plus
// 2^31 when it had significant changes), unlocks the event table and, when
// derived channels changed, writes the 2-character prefix to "derived".
// -1 with EINVAL outside a batch, or when the notice could not be written
// (the batch is ended all the same).
int dm_EndAlarmBatch();
// dm_BeginAlarmBatch for a writer that posts many messages (the scan pass):
// whether ALARM runs is looked up once, here, and the messages are kept and
// sent together, in the order posted, when 64 are waiting and when the
// batch ends. A post then returns 0 once its message is kept (or dropped
// while ALARM is missing or disabled), -1 only when "xalarms" cannot be
// opened; dm_EndAlarmBatch returns -1 when a message could not be sent.
int dm_BeginAlarmBatchQueued(const ValueTableData* table);

// `value` may be nullptr (the message then carries 0x7FFFFFFF). The computer
// name is cut to 15 characters, the user name to 259. Messages are dropped
// (and the call returns 0) while the processor ALARM is missing or disabled;
// a failed or short write of the message returns -1.
int dm_PostAlarm(int channel, uint32_t status, int drive_common, int priority, int delay, const char* computer,
                 const char* user, const float* value);
int dm_PostAlarmClear(int channel, uint32_t status, const char* computer, const char* user, const float* value);
int dm_PostWarning(int channel, uint32_t status, int priority, const char* computer, const char* user,
                   const float* value);
int dm_PostWarningClear(int channel, uint32_t status, const char* computer, const char* user, const float* value);

int dm_CountEventOn(int channel);
int dm_CountEventOff(int channel);
int dm_CountSigChange(int channel);
// dm_CountSigChange for every channel below `channels` whose bit is set in
// `marks`, bits in the event table's order (channel i is bit 0x80 >> i % 8
// of byte i / 8): a pass counts its significant changes in one call.
// -1 with EINVAL outside a batch or for more channels than the table has.
int dm_CountSigChanges(const uint8_t* marks, int channels);
