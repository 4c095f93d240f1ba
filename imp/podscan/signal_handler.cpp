// on_signal runs on the framework's signal reader thread and only records
// the request; the command loop acts on it.
#include "scanner.h"

Scanner& the_scanner() {
  static Scanner scanner;
  return scanner;
}

int32_t on_signal(int32_t code) {
  Scanner& s = the_scanner();
  switch (code) {
    case SIGNAL_STOP:
      s.running = 0;
      break;
    case SIGNAL_SCAN:
      ++s.scans_pending;
      break;
    case SIGNAL_RECONFIGURE:
      s.reconfigure_requested = 1;
      break;
    case SIGNAL_RESET_COUNTERS:
      s.reset_requested = 1;
      break;
    case SIGNAL_INITIALISE_VALUES:
      s.initialise_requested = 1;
      break;
    default:
      break;  // other codes are ignored
  }
  return code;
}

void signal_handler(int32_t code) { on_signal(code); }
