// Scanner start-up and end: identification of the device, the
// configuration folder, registry options, error registration, then the
// command loop; terminate_scanner undoes it in order.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dm/driver_error.h"
#include "dm/log.h"
#include "dm/paths.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "pass_times.h"
#include "scanner.h"

bool driver_type_from_path(const char* path, char* out, size_t size) {
  const char* underscore = strrchr(path, '_');
  if (!underscore) return false;
  const char* start = path;
  for (const char* p = path; p < underscore; ++p)
    if (*p == '/' || *p == '\\') start = p + 1;
  size_t n = static_cast<size_t>(underscore - start);
  if (n >= size) n = size - 1;
  memcpy(out, start, n);
  out[n] = 0;
  return true;
}

namespace {

// Real-time scheduling where the system permits it; otherwise the scanner
// goes on at normal priority.
void raise_priority() {
  sched_param p{};
  p.sched_priority = 1;
  sched_setscheduler(0, SCHED_FIFO, &p);
}

// SIGTERM (and SIGINT, a Ctrl+C at a terminal) is a stop command: the server host has it sent when it ends (so
// the scanner of a dead server stops in order instead of leaving its last
// values marked valid), and an operator may send it. A thread takes it and
// hands a stop signal to the scanner's own mailslot, which also wakes a
// command loop that waits. Called before any other thread starts.
void stop_on_terminate() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    on_signal(SIGNAL_STOP);
    dm_SendSignal(getpid(), SIGNAL_STOP);
  }).detach();
}

void set_running(Scanner& s, int running) {
  void* table = dm_OpenSharedTable("dm_device");
  dm_LockTable(table);
  s.device->Running = static_cast<uint8_t>(running);
  if (running) s.device->ProcessId = getpid();
  dm_UnlockTable(table);
}

void register_driver(const Scanner& s) {
  char object_name[26] = {0};
  memcpy(object_name, s.device->ObjectName, 25);
  dm_RegisterDriver(2, object_name);
}

// The configuration folder failures come before the driver registers its
// error entry; it registers first so that the message reaches the server.
[[noreturn]] void folder_failure(Scanner& s, const char* format) {
  int e = errno;
  register_driver(s);
  errno = e;
  report_failure(format);
  terminate_scanner(s, e);
}

bool status_prefix_present(const Scanner& s) {
  int n = dm_DeviceCount();
  for (int i = 0; i < n; ++i)
    if (dm_DeviceAt(i) == s.device) return dm_DeviceStatusPrefix(i)[0] != 0;
  return false;
}

}  // namespace

int scanner_main(int argc, char** argv, const DeviceCommands& commands) {
  Scanner& s = the_scanner();
  s.commands = &commands;
  raise_priority();
  stop_on_terminate();
  dm_SignalInit(signal_handler);
  // Not this driver's device (a program name without a type, a number the
  // device table holds for another driver): end at once, quietly, with
  // exit code 0.
  auto quiet_end = [] {
    dm_SignalClose();
    return 0;
  };
  // A start that cannot name any device is a mistake of whoever started
  // it: said on standard error, with exit code 2 (usage) or 1 (no tables).
  auto refuse = [](int code, const std::string& why) {
    dm_SignalClose();
    fprintf(stderr, "imp_scan: %s\n", why.c_str());
    return code;
  };
  if (argc < 1 || !driver_type_from_path(argv[0], s.type_name, sizeof s.type_name)) return quiet_end();
  if (argc != 2)
    return refuse(2, (argc < 2 ? std::string("no device number")
                               : std::to_string(argc - 1) + " arguments; the only one is the device number") +
                         "\nUsage: imp_scan <device number>");
  char* rest = nullptr;
  errno = 0;
  const long number = strtol(argv[1], &rest, 10);
  if (errno || rest == argv[1] || *rest || number < 1 || number > INT16_MAX)
    return refuse(2, std::string("device number ") + argv[1] + " is not a number from 1 to 32767" +
                         "\nUsage: imp_scan <device number>");
  s.device_number = static_cast<int16_t>(number);
  if (dm_AttachDeviceTable() != 0) {
    const char* instance = getenv("KSP_INSTANCE");
    return refuse(1, std::string("no device table (instance ") + (instance && *instance ? instance : "0") +
                         "): " + strerror(errno) + "; the server host kspd starts the scanner once it made its tables");
  }
  s.device = dm_FindDevice(s.type_name, s.device_number);
  if (!s.device) return quiet_end();
  s.device_index = static_cast<int>(s.device - dm_DeviceAt(0));
  snprintf(s.computer_name, sizeof s.computer_name, "%s", dm_GetComputerName());
  snprintf(s.user_name, sizeof s.user_name, "%.256s", dm_GetUserName());

  commands.create_debug_output(s);
  const char* folder = dm_GetFolder("KSP_CURRENT_CONFIG");
  if (!folder) folder_failure(s, "CAN'T GET CONFIG DIR -%04d");
  char device_name[13] = {0};
  memcpy(device_name, s.device->DeviceName, 12);
  if (chdir(folder) != 0 || chdir(device_name) != 0) folder_failure(s, "CAN'T ACCESS CONFIG DIR -%04d");
  if (pass_times_open(device_name) == -1)
    dm_Log(DM_LOG_ERR, "imp_scan", "pass times: cannot record in %s: %s", getenv("KSP_PASS_TIMES"), strerror(errno));
  if (status_prefix_present(s)) commands.setup_status_channels(s);
  set_running(s, 1);
  read_registry_options(s);
  register_driver(s);
  if (commands.load_configuration(s) == -1) terminate_scanner(s, errno);
  // The device counts as initialised once loaded with no command in
  // progress: the initialisation is marked in progress before the load is
  // shown.
  begin_command(s);
  s.device->Loaded = 1;
  commands.initialise_device(s, 0);
  run_command_loop(s);
  std::string save_failure;
  save_outputs_reported(s, save_failure);
  terminate_scanner(s, 0);
}

void terminate_scanner(Scanner& s, int code) {
  s.commands->reset_channel_states(s, code);
  s.commands->close_device_path(s);
  if (s.device) set_running(s, 0);
  dm_SignalClose();
  pass_times_close();
  s.commands->release_working_arrays(s);
  s.commands->shutdown_status_channels(s);
  exit(code);
}
