// Digital event capture of the 35952A/B on the PC card: the IMP's event
// buffer (reply block 2) decoded into lines of the hourly event log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "imp/device_settings.h"

struct Scanner;

// Date and time of the last bookmark record an IMP sent (zero until then).
struct EventBookmark {
  uint8_t month, day, hour, minute;
};

// Bytes of the event block and of one record.
constexpr int EVENT_BLOCK_SIZE = 112;
constexpr int EVENT_RECORD_SIZE = 4;
// At most this many buffers are read from one IMP per reading cycle.
constexpr int EVENT_BUFFERS_PER_READ = 64;

// Formats the log line of one 4-byte record of the IMP at `address`
// (1..50) of device `device_number`; a bookmark record updates `bookmark`
// first. Returns 1 with a line, 0 for a record that logs nothing (type 1).
// The caller stops at a record whose first byte is 0.
int format_event_record(const uint8_t* record, int device_number, int address, EventBookmark& bookmark, char* line,
                        size_t size);

// Reads and logs the event buffer of the IMP at `index` when it is an
// event-capable IMP on the card, polling again after each full buffer.
// `timeout_ms` is the receive time-out of the IMP's results. 0, or -1 with
// errno when reading the buffer failed.
int drain_event_buffer(Scanner& s, const ImpDeviceSettings& settings, int index, int timeout_ms);
// The bookmarks start at zero (for tests; the scanner keeps them for its
// whole life).
void reset_event_bookmarks();

// The event log: one file per UTC hour, "<LOGGED_IMP_EVENTS>/YYMMDD/rtmeHH00.log",
// kept open from the first line of a reading cycle to its end.
// 0, or -1 with errno and the last error set. A line that cannot be
// written is kept in memory (at most EVENT_LOG_QUEUE_LINES; beyond that
// only counted, and the count logged) and written before the next line,
// or when the log is closed, once writing succeeds again.
constexpr size_t EVENT_LOG_QUEUE_LINES = 10000;
int open_event_log();
int write_event_log(const char* line);
void close_event_log();
// Lines waiting to be written (the count of lost ones counts as one).
size_t event_log_kept();
// While lines wait, the driver error text that says so ("CAN'T STORE
// EVENTS -0028, 12 WAITING"); false when none waits.
bool event_log_failure_text(char* text, size_t size);
// Forgets the kept lines (for tests).
void discard_event_log_queue();
// The clock of the event log (seconds since 1970); tests move it across an
// hour. nullptr restores time().
void set_event_log_clock(time_t (*now)());
// The line that counts `count` lines lost for want of room in the queue,
// whole with its CR LF for any count.
std::string event_log_lost_line(uint64_t count);
