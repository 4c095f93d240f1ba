#include "scan_scheduler.h"

#include <algorithm>
#include <cstring>

#include "dm/scan_phase.h"
#include "dm/signal_codes.h"
#include "dm/signals.h"

namespace kspd {
namespace {
// A scanner busy with a command (or not yet loaded) publishes its next scan
// when the command ends: the schedule looks again this soon, not a second
// later (which cost a plant its first passes after a start).
constexpr int kBusyLookMs = 20;
}  // namespace

int ScanScheduler::tick(TimeStamp now) {
  int n = dm_DeviceCount();
  if (static_cast<int>(slots_.size()) < n) slots_.resize(static_cast<size_t>(n));
  void* table = dm_OpenSharedTable("dm_device");
  // The earliest next scan, and whether a busy scanner is to be looked at
  // again soon.
  bool any = false, busy = false;
  TimeStamp earliest{};
  due_.clear();
  for (int i = 0; i < n; ++i) {
    Slot& slot = slots_[static_cast<size_t>(i)];
    dm_LockTable(table);
    DeviceRecord* d = dm_DeviceAt(i);
    int pid = d->ProcessId;
    const bool started = d->Running && pid > 0;
    bool ready = started && d->Loaded && !d->CommandInProgress;
    TimeStamp published = d->NextScanDue;
    int32_t period;
    memcpy(&period, d->Settings, sizeof period);
    dm_UnlockTable(table);
    if (!ready || period <= 0) {
      slot.valid = false;
      if (started && period > 0) busy = true;
      continue;
    }
    // A new process or a newly published time restarts the schedule there,
    // at the device's phase within the period.
    if (!slot.valid || slot.pid != pid || dm_StampDiffMs(published, slot.published) != 0) {
      slot.pid = pid;
      slot.published = published;
      slot.next = dm_StampAddMs(published, dm_ScanPhaseMs(i, period));
      slot.valid = true;
    }
    if (dm_StampDiffMs(now, slot.next) >= 0) {
      due_.push_back(pid);
      slot.next = dm_NextPeriodStart(now, slot.next, period);
    }
    if (!any || dm_StampDiffMs(slot.next, earliest) < 0) earliest = slot.next;
    any = true;
  }
  // All the signals that are due in one go: sent one by one, each woken
  // scanner took the CPU from this loop and every later one was late by
  // as much again.
  if (!due_.empty()) {
    errors_.resize(due_.size());
    const int got = dm_SendSignalEach(due_.data(), static_cast<int>(due_.size()), DM_SIGNAL_SCAN, errors_.data());
    sent_ += static_cast<uint64_t>(got);
    failed_ += due_.size() - static_cast<uint64_t>(got);
  }
  int64_t soonest = -1;
  if (any) soonest = std::max<int64_t>(0, dm_StampDiffMs(earliest, clock_()));
  if (busy && (soonest < 0 || soonest > kBusyLookMs)) soonest = kBusyLookMs;
  return static_cast<int>(soonest);
}

}  // namespace kspd
