// The IMP side of the device commands. The S-Net path and module
// programming join here with the link layer; until then opening the path
// fails with ENOSYS and the device reports it and retries.
#include "imp_device.h"

#include <cerrno>
#include <cstdio>

#include "acquisition.h"
#include "scanner.h"

int open_device_path(Scanner& s) {
  errno = ENOSYS;
  snprintf(acquisition(s).scan_status_text, sizeof acquisition(s).scan_status_text, "CAN'T INITIALISE DEVICE -%04d",
           errno & 0xfff);
  return -1;
}
void close_device_path(Scanner&) {}
int configure_imp(Scanner&, int) { return 0; }
int read_imp_cycle(Scanner&, int) { return 2; }
int compute_fastest_rate(Scanner&) { return 0; }
int send_reset_counter_commands(Scanner&) { return 0; }
int send_initialise_commands(Scanner&) { return 0; }
