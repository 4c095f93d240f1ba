// The scanner process: its state, the device commands it dispatches and
// the spine that runs them (start-up, command loop, end).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "dm/signal_codes.h"
#include "dm/tables.h"

constexpr int32_t SIGNAL_STOP = DM_SIGNAL_STOP;
constexpr int32_t SIGNAL_SCAN = DM_SIGNAL_SCAN;
constexpr int32_t SIGNAL_RECONFIGURE = DM_SIGNAL_RECONFIGURE;
constexpr int32_t SIGNAL_RESET_COUNTERS = DM_SIGNAL_RESET_COUNTERS;
constexpr int32_t SIGNAL_INITIALISE_VALUES = DM_SIGNAL_INITIALISE_VALUES;

struct ChannelRef {
  char prefix[2];
  int16_t number;
};

struct Scanner;

// The device commands that the spine dispatches. The command loop knows
// them only through this table: the configuration loading, module
// programming, scan pass and output saving plug in here, and tests drive
// the loop with doubles of them.
struct DeviceCommands {
  void (*create_debug_output)(Scanner&);
  void (*setup_status_channels)(Scanner&);
  int (*load_configuration)(Scanner&);
  int (*initialise_device)(Scanner&, int error);
  int (*reconfigure_device)(Scanner&);
  int (*initialise_values)(Scanner&);
  int (*reset_counters)(Scanner&);
  int (*scan_device)(Scanner&, int first);
  bool (*output_save_due)(Scanner&);
  int (*save_outputs)(Scanner&);
  void (*reset_channel_states)(Scanner&, int code);
  void (*close_device_path)(Scanner&);
  void (*release_working_arrays)(Scanner&);
  void (*shutdown_status_channels)(Scanner&);
  // The command loop's wait between commands until a signal was handled;
  // nullptr: dm_SignalWaitTicks(0).
  void (*idle_wait)(Scanner&) = nullptr;
};

struct Scanner {
  // Requests recorded by on_signal on the signal reader thread.
  std::atomic<int> running{1};
  std::atomic<int> reconfigure_requested{0};
  std::atomic<int> initialise_requested{0};
  std::atomic<int> reset_requested{0};
  std::atomic<int> scans_pending{0};

  // Registry options.
  uint8_t suppress_alarms = 0;
  int warning_adjustment = 0;
  uint8_t warning_adjustment_set = 0;
  ChannelRef alarm_active_channel{};
  ChannelRef alarm_unack_channel{};

  char computer_name[16] = {0};
  char user_name[257] = {0};
  char type_name[260] = {0};
  int device_number = 0;
  DeviceRecord* device = nullptr;
  int device_index = 0;  // of `device` in the device table: the phase of its scan signals

  const DeviceCommands* commands = nullptr;
  void* acquisition = nullptr;  // owned by the device commands
};

// The one scanner of this process (on_signal reaches it).
Scanner& the_scanner();
int32_t on_signal(int32_t code);
void signal_handler(int32_t code);

// The driver type name from the program path: up to the last '_', after
// the last '/'. false when the name has no '_'.
bool driver_type_from_path(const char* path, char* out, size_t size);
// Reads the four registry options of the device.
void read_registry_options(Scanner& s);

void begin_command(Scanner& s);
void end_command(Scanner& s);
// Runs the command loop until running is 0.
void run_command_loop(Scanner& s);
// Reports a failed step: the XML error text when the last error is 1465,
// else the format with errno & 0xfff.
void report_failure(const char* format);
// Saves the outputs (DeviceCommands::save_outputs). A failure is reported as
// the driver error and kept in `failure` (the change marks stay, so the next
// due save writes again); the save that succeeds after it clears that
// report, unless another error replaced it.
void save_outputs_reported(Scanner& s, std::string& failure);

// Process entry. Returns only in tests' builds of the spine; the real
// process ends in terminate_scanner.
int scanner_main(int argc, char** argv, const DeviceCommands& commands);
[[noreturn]] void terminate_scanner(Scanner& s, int code);
