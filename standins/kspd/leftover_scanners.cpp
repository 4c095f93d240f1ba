/*
 * Ends scanner processes that an earlier server's device table records as running. For each
 * running record, the pid is pinned with a pidfd and then checked through /proc: the process must
 * run as this user and execute the program named after the record's driver. A process that passes
 * is killed with SIGKILL through the pidfd; one that fails a check is logged and left alone.
 */
#include "leftover_scanners.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "dm/platform.h"
#include "dm/tables.h"
#include "log.h"

namespace kspd {
namespace {

std::string proc_path(int pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// Real and effective user of a process are both this server's user.
bool runs_as_own_user(int pid) {
  // The Uid: line lists the real, effective, saved and filesystem uids, and only the first two are
  // compared. A process whose status cannot be read counts as foreign.
  std::ifstream status(proc_path(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    unsigned long real = 0, effective = 0;
    if (sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) != 2) return false;
    return real == geteuid() && effective == geteuid();
  }
  return false;
}

bool runs_program(int pid, const std::string& program) {
  char exe[PATH_MAX], expected[PATH_MAX];
  // readlink writes no terminator, hence the byte kept free for one. realpath resolves the
  // expected path, so a relative bin folder or a symlink in it still compares equal. A program
  // that does not exist never matches.
  ssize_t n = readlink(proc_path(pid, "exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0 || !realpath(program.c_str(), expected)) return false;
  exe[n] = 0;
  return strcmp(exe, expected) == 0;
}

std::string scanner_program(const std::string& bin_folder, const DeviceRecord* d) {
  // DriverName may fill its field without a terminator. For example, "IMP" with bin folder
  // /opt/bin gives /opt/bin/imp_scan.
  std::string type(d->DriverName, strnlen(d->DriverName, sizeof d->DriverName));
  for (char& c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return bin_folder + "/" + type + "_scan";
}

}  // namespace

int end_leftover_scanners(const std::string& bin_folder) {
  void* table = dm_OpenSharedTable("dm_device");
  // When there is no earlier table, as on a first start, nothing is ended. EPERM is reported with
  // the owner and mode of the refused object.
  if (!table) {
    if (errno == EPERM) {
      const std::string object = dm_ShmName("dm_device");
      struct stat st {};
      stat(object.c_str(), &st);
      log_line("WARN", "device table %s of an earlier server ignored: it belongs to user %u, mode %04o",
               object.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    }
    return 0;
  }
  int ended = 0;
  for (int i = 0; i < dm_DeviceCount(); ++i) {
    const DeviceRecord* d = dm_DeviceAt(i);
    const int pid = d->ProcessId;
    if (!d->Running || pid <= 0) continue;
    // The descriptor pins the process: should the pid be reused after the
    // checks, the signal fails instead of reaching another process.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    const std::string program = scanner_program(bin_folder, d);
    if (runs_as_own_user(pid) && runs_program(pid, program)) {
      log_line("WARN", "ending scanner pid %d left by an earlier server", pid);
      // SIGKILL gives the scanner no time to stop, and only a successful send is counted.
      if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) ++ended;
    } else {
      log_line("WARN", "pid %d recorded in the earlier device table is not %s of this user: left alone", pid,
               program.c_str());
    }
    close(fd);
  }
  return ended;
}

}  // namespace kspd
