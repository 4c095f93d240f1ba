/*
 * Builds each device's state and scan figures from the shared device table and the driver error
 * table. refresh() reads every record and keeps one pidfd for each running scanner, so an ended
 * process counts as not running even while its record still says running. It reports which states
 * changed, and it stores each fast scan period that count_reads() later uses to turn
 * newest-reading times into passes and missed scans. pidfds() gives the descriptors a caller can
 * poll, so that it can call refresh() again when a scanner ends.
 */
#include "device_state.h"

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dm/tables.h"

namespace bridge {

namespace {

// Signal 0 only checks for the process; EPERM means it exists under another user, so it still
// counts as alive.
bool process_exists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

int open_pidfd(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// Gives "" when the table cannot be opened, the name is empty, the table's data is smaller than
// its count calls for, or no entry matches; names compare without case, over at most the entry's
// name field.
std::string driver_error_text(const std::string& name) {
  void* t = dm_OpenSharedTable("dm_errors");
  if (!t || name.empty()) return "";
  const auto* h = static_cast<const TableHeader*>(t);
  std::string text;
  dm_LockTable(t);
  const uint8_t* data = dm_TableData(t);
  int32_t n;
  // memcpy reads the count and each entry without assuming the table data is aligned.
  memcpy(&n, data, 4);
  const uint64_t large = 4 + 443ULL * static_cast<uint64_t>(n > 0 ? n : 0);
  if (n > 0 && h->data_size >= large) {
    const uint8_t* entries = data + 4 + 57 * static_cast<size_t>(n);
    for (int i = 0; i < n; ++i) {
      ErrorEntryLarge e;
      memcpy(&e, entries + sizeof e * static_cast<size_t>(i), sizeof e);
      if (strncasecmp(std::string(e.name, strnlen(e.name, sizeof e.name)).c_str(), name.c_str(), sizeof e.name) == 0) {
        text.assign(e.message, strnlen(e.message, sizeof e.message));
        break;
      }
    }
  }
  dm_UnlockTable(t);
  return text;
}

DeviceStates::DeviceStates(const std::vector<DeviceInfo>& devices)
    : devices_(devices),
      states_(devices.size()),
      figures_(devices.size()),
      period_ms_(devices.size(), 0),
      pidfd_(devices.size(), -1),
      pidfd_pid_(devices.size(), 0),
      ended_(devices.size(), 0) {}

DeviceStates::~DeviceStates() {
  for (int fd : pidfd_)
    if (fd >= 0) close(fd);
}

std::vector<int> DeviceStates::refresh(bool all) {
  std::vector<int> changed;
  void* table = dm_OpenSharedTable("dm_device");
  for (size_t i = 0; i < devices_.size(); ++i) {
    dm_LockTable(table);
    const DeviceRecord d = *dm_DeviceAt(devices_[i].index);
    dm_UnlockTable(table);
    // The scanner's process: a pidfd that becomes readable when it ends
    // (also before the server has reaped it).
    const int pid = d.Running ? d.ProcessId : 0;
    // The pidfd is reopened only when the pid changes (also to or from 0), so a steady pid keeps
    // its descriptor and its ended mark.
    if (pidfd_pid_[i] != pid) {
      if (pidfd_[i] >= 0) close(pidfd_[i]);
      pidfd_[i] = pid > 0 ? open_pidfd(pid) : -1;
      pidfd_pid_[i] = pid;
      // When no pidfd can be had, a pid that no longer exists is ended at once; one that still
      // exists is taken as running.
      ended_[i] = pid > 0 && pidfd_[i] < 0 && !process_exists(pid);
    }
    if (pidfd_[i] >= 0 && !ended_[i]) {
      pollfd p{pidfd_[i], POLLIN, 0};
      // A zero timeout keeps this from blocking; once the pidfd is readable the mark stays until
      // the pid changes.
      if (poll(&p, 1, 0) > 0) ended_[i] = 1;
    }
    DeviceState s;
    s.running = pid > 0 && !ended_[i];
    s.pid = s.running ? pid : 0;
    s.loaded = s.running && d.Loaded;
    s.error = driver_error_text(devices_[i].print_name);

    figures_[i].scan_ms = d.LastScanDuration;
    memcpy(&period_ms_[i], d.Settings, sizeof(int32_t));  // the fast scan period leads the settings
    // Clearing last_read makes the first read after a restart only set a baseline, with no pass or
    // missed scan counted.
    if (!s.running) figures_[i].last_read = 0;

    if (all || !(s == states_[i])) {
      states_[i] = s;
      changed.push_back(static_cast<int>(i));
    }
  }
  return changed;
}

void DeviceStates::count_reads(int device, uint64_t newest) {
  ScanFigures& f = figures_[static_cast<size_t>(device)];
  if (newest <= f.last_read) return;
  const int32_t period = period_ms_[static_cast<size_t>(device)];
  if (f.last_read != 0) {
    ++f.passes;
    if (period > 0) {
      // FILETIME ticks are 100 ns, so dividing by 10000 gives ms; with a 100 ms period, a 320 ms
      // step rounds to (320 + 50) / 100 = 3 periods, which counts 2 missed scans.
      const uint64_t step_ms = (newest - f.last_read) / 10000;
      const uint64_t periods = (step_ms + static_cast<uint64_t>(period) / 2) / static_cast<uint64_t>(period);
      if (periods > 1) f.missed_scans += periods - 1;
    }
  }
  f.last_read = newest;
}

std::vector<int> DeviceStates::pidfds() const {
  std::vector<int> out;
  // Ended descriptors stay readable, so they are left out; otherwise they would wake a poll on
  // every turn.
  for (size_t i = 0; i < pidfd_.size(); ++i)
    if (pidfd_[i] >= 0 && !ended_[i]) out.push_back(pidfd_[i]);
  return out;
}

}  // namespace bridge
