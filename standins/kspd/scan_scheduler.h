// Sends the scan signal to every running device whose configuration is
// loaded, on the schedule its device record publishes: the next-scan time
// and the fast scan period (the first word of the settings copy), each
// device at its phase within the period (dm_ScanPhaseMs). No signal is
// sent while a command is in progress, so none pile up.
#pragma once
#include <vector>

#include "dm/tables.h"
#include "dm/timestamp.h"

namespace kspd {

class ScanScheduler {
 public:
  // `clock` tells the time after the signals went out (tests set it).
  explicit ScanScheduler(TimeStamp (*clock)() = dm_Now) : clock_(clock) {}
  // Examines every device record; sends what is due at `now`. Returns the
  // milliseconds from the clock's time after the sends until the next scan
  // is due, or until a busy scanner is looked at again (-1 when none is
  // scheduled): sending to many devices takes time, which the wait must
  // not add to every next scan.
  int tick(TimeStamp now);
  uint64_t scans_sent() const { return sent_; }
  // Scan signals that could not be sent (the scanner's mailslot is gone or
  // full): its supervision sees to a scanner that ended.
  uint64_t scans_failed() const { return failed_; }

 private:
  struct Slot {
    int pid = 0;
    TimeStamp published{};  // the record's next-scan time when last seen
    TimeStamp next{};
    bool valid = false;
  };
  TimeStamp (*clock_)();
  std::vector<Slot> slots_;
  uint64_t sent_ = 0;
  uint64_t failed_ = 0;
  std::vector<int> due_;     // the processes signalled at this tick
  std::vector<int> errors_;  // and how each send ended
};

}  // namespace kspd
