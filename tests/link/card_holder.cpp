// card_holder: a process that uses the card interface as a scanner does,
// for the tests of a box with several cards. It opens the card (the link
// layer's search of the card addresses), reads channel 1 of module 1 of the
// S-Net it reached (mode 100) and prints "value <reading>", then holds the
// card until SIGTERM, when it closes the path. When no card is free it
// prints "none <errno>" and exits 1.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imp/link.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  imp_set_imp_count(1);
  const int path = imp_open_path(IMP_INTERFACE_CARD, "", "", 0);
  if (path < 0) {
    std::printf("none %d\n", errno);
    return 1;
  }
  unsigned char block[80];
  for (const char* command : {"RE", "CH01MO100", "AR", "TR"})
    if (imp_send_command(1, "%s", command) != 0) {
      std::printf("failed %s %d\n", command, errno);
      return 1;
    }
  if (imp_read_reply(path, 1, 5000, 0, block, sizeof block) != 1) {
    std::printf("failed reading %d\n", errno);
    return 1;
  }
  const uint32_t bits = static_cast<uint32_t>(block[0]) << 24 | static_cast<uint32_t>(block[1]) << 16 |
                        static_cast<uint32_t>(block[2]) << 8 | block[3];
  float value;
  std::memcpy(&value, &bits, sizeof value);
  std::printf("value %g\n", static_cast<double>(value));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  imp_close_path(path);
  return 0;
}
