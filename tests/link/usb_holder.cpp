// usb_holder: a process that opens a USB port as a scanner does, for the
// tests of a port's holders. It opens the port named by its argument,
// prints "open <interface id>" and holds the port until SIGTERM, when it
// closes the path; when the port cannot be opened it prints "failed <errno>"
// and exits 1.
#include <signal.h>

#include <cerrno>
#include <cstdio>

#include "imp/link.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: usb_holder PORT\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  imp_set_imp_count(1);
  const int path = imp_open_path(IMP_INTERFACE_USB, argv[1], "", 0);
  if (path < 0) {
    std::printf("failed %d\n", errno);
    return 1;
  }
  const char* id = imp_interface_id(path);
  std::printf("open %s\n", id ? id : "?");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  imp_close_path(path);
  return 0;
}
