// imp_scan: the scanner process for one IMP device, started by the server
// with the device number as its only argument.
#include <cstdio>
#include <cstring>

#include "scanner.h"
#include "scanner_commands.h"

int main(int argc, char** argv) {
  // The server passes a number; these two words are for the person who
  // finds the program in libexec.
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s\n", KSP_VERSION);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf("imp_scan - the scanner of one IMP device\n"
           "Usage: imp_scan <device number>\n\n"
           "Started by the server host for a device of its device table; it programs the device's IMP modules,\n"
           "reads them and publishes values, statuses and alarms into the server's shared tables.\n"
           "Signals: TERM and INT stop it in order (as the server's stop signal does).\n\n"
           "Environment: KSP_REGISTRY, KSP_INSTANCE, KSP_CURRENT_CONFIG, KSP_BIN, KSP_RUN, KSP_DEV,\n"
           "KSP_SAVED_VALUES, LOGGED_IMP_EVENTS, KSP_IMPSIM_CARD (the simulated card library).\n");
    return 0;
  }
  return scanner_main(argc, argv, scanner_commands());
}
