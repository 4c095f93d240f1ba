// imp_scan: the scanner process for one IMP device, started by the server
// with the device number as its only argument.
#include <cstdio>
#include <cstring>

#include "dm/paths.h"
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
  // Root on the service's root folder would leave day folders, event logs
  // and saved values the service cannot change.
  if (char account[64]; dm_CheckRootFolderAccount(account, sizeof account) != 0) {
    fprintf(stderr,
            "imp_scan: refused: run as root on the root folder %s of account %s, whose scanners could not change "
            "what root made there; run it as that account: runuser -u %s -- imp_scan ...\n",
            dm_GetRootFolder(), account, account);
    return 1;
  }
  return scanner_main(argc, argv, scanner_commands());
}
