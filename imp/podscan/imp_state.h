// The IMP programming and scanning state of the device: what the modules
// reported, which addresses are configured, the per-channel enabled flags
// and law indices, the scan lists and schedules, and the continuous read
// table. Rebuilt by every configure_imp; re-programming one module after a
// fault leaves the lists and schedules alone.
#pragma once
#include <cstddef>
#include <cstdint>

#include "imp/conversion_law.h"
#include "imp/device_settings.h"
#include "imp/module_type.h"

struct Scanner;
struct ChanRecord;

// How many members of a list a pass serves, and how often.
struct ScanSchedule {
  int per_cycle = 0;       // 0: inactive
  int cycles_between = 0;  // passes from one served pass to the next
  int next = 0;            // next member to serve
  int countdown = 0;       // passes left until the next served pass
};

struct ContinuousReadEntry {
  uint8_t address = 0;  // 0: not in the table
  uint32_t interval = 0;  // ms
  uint64_t last_read = 0;  // 64-bit tick count of the last read (20 ms grid)
  uint64_t last_read_time = 0;  // FILETIME of the last read
};

struct ImpState {
  uint8_t module_codes[IMP_MAX_ADDRESS] = {};  // as reported by "ST"
  uint8_t configured[IMP_MAX_ADDRESS] = {};
  uint8_t enabled[IMP_MAX_CHANNELS] = {};
  int law_index[IMP_MAX_CHANNELS] = {};
  ConversionLawTable laws;
  int fast_list[IMP_MAX_ADDRESS] = {};
  int fast_count = 0;
  int slow_list[IMP_MAX_ADDRESS] = {};
  int slow_count = 0;
  int digital_count = 0;         // 35951D modules with inputs
  int loop_resistance_count = 0;  // nLR
  ScanSchedule slow_schedule;
  ScanSchedule loop_schedule;
  ContinuousReadEntry continuous[IMP_MAX_ADDRESS];
  uint32_t fastest_interval = 0;  // ms, continuous scanning
  uint64_t previous_read[IMP_MAX_ADDRESS] = {};  // tick of the previous read_imp, 0: none

  // The S-Net path and the AI table prefix used in messages.
  int path = -1;
  char prefix[2] = {'A', 'I'};

  // Modules that were configured but did not answer at programming: one
  // of them is asked for its status in a pass, its answer looked for in
  // the next.
  int asked = -1;      // address index whose status question is out, -1: none
  int probe_next = 0;  // address index to start the next search at

  // Error rotation of the scan status text.
  int rotation_next = 0;
  int64_t last_status_update = 0;  // seconds
};

ImpState& imp_state();

// Called once a pass: looks for the answer to the status question put in
// an earlier pass to a configured module that did not answer at
// programming, and puts the question to the next such module. Nothing is
// waited for, and a device without such modules sends nothing. A module
// that answers again is programmed by itself and read from the next pass
// on (or the device is reconfigured where its return changes the
// schedules). 0, or -1 with errno when its programming failed; a question
// that cannot be asked only goes to the debug output.
int look_for_missing_module(Scanner& s);
// Configured modules that did not answer at programming (their channels are
// not read): how many, and the lowest address among them (0 when none).
int silent_modules(int* first_address);
// The device's text for them: "IMP <a> NOT ANSWERING", or
// "IMP <a> +<n> MORE NOT ANSWERING"; false (text untouched) when none.
bool silent_modules_text(char* text, size_t size);

// Programs one module (address index 0..49; first = index of its first
// channel; records = its first record). 0 / -1.
int program_module(Scanner& s, const ImpDeviceSettings& settings, int index, int first, const ChanRecord* records,
                   int first_time);

// Strain-gauge reference files of the device folder. 0 / -1 with errno.
int apply_initial_references(Scanner& s, int count, const ChanRecord* records);
int capture_initial_references(Scanner& s, int count, const ChanRecord* records);

// Schedules.
void build_schedule(ScanSchedule& sc, int n, int period, int fast_period);
// How many members the schedule serves in this pass without changing it
// (0: not served).
int schedule_due_count(const ScanSchedule& sc, int n);
// Advances the schedule by one pass; returns how many members it serves.
int schedule_serve(ScanSchedule& sc, int n);
// Checks that the periods can be scheduled; on failure a text for the
// device status. nullptr when they can.
const char* check_scan_periods(const ImpDeviceSettings& settings, bool slow_members, bool loop_members);

// Decoding of one IMP's results block into the pass's arrays.
struct ImpReadTarget {
  uint32_t* status;
  float* values;
  uint8_t* paths;  // 264-byte descriptors
  uint8_t* path_changed = nullptr;  // per channel: set when its descriptor is written
};
void decode_results(const ImpDeviceSettings& settings, int index, const ChanRecord* records, int count,
                    const ImpReadTarget& target, const uint8_t* block, uint64_t read_time);
const char* decode_error_text(int code);
// True for a bit pattern that carries an IMP error code.
constexpr bool imp_is_error_reading(uint32_t bits) { return bits > 0xFF800000u; }
constexpr int imp_error_code(uint32_t bits) { return static_cast<int>((bits >> 16) & 0xFF); }
// True for an output the scanner drives (its reading is left alone).
bool imp_driven_output(const ChanRecord& r, bool enabled);
// One rotation step of the scan status text (at most every 10 seconds).
void rotate_error_text(Scanner& s, int count, const ChanRecord* records, const uint8_t* paths);

// The 4 bytes of a float, most significant first.
void imp_put_be_float(uint8_t* out, float v);
