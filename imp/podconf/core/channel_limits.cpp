/*
 * Switches off the limit checks of an analog channel whose limits contradict each other, clearing
 * the bits in the record's flags in place. It returns the string ids of the warnings in the order
 * the checks ran; a channel that is not analog comes back untouched with an empty list.
 */
#include "channel_limits.h"

#include "chan_words.h"
#include "string_table.h"

namespace podconf {

std::vector<int> check_channel_limits(ChanRecord& record) {
  std::vector<int> warnings;
  ChanRecordAnalog& a = record.a;
  if (!is_analog_type(a.Type)) return warnings;
  auto on = [&](uint32_t bit) { return (a.Flags & bit) != 0; };
  if (on(DM_AF_EVENT_ENABLE) && a.LowEventLimit >= a.HighEventLimit) {
    a.Flags &= ~DM_AF_EVENT_ENABLE;
    warnings.push_back(IDS_WARN_EVENT_LIMITS);
  }
  if (on(DM_AF_LOW_ALARM_ENABLE) && on(DM_AF_HIGH_ALARM_ENABLE) && a.LowAlarmLimit >= a.HighAlarmLimit) {
    a.Flags &= ~(DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_ALARM_ENABLE);
    warnings.push_back(IDS_WARN_ALARM_LIMITS);
    // Returning here also skips both warning checks. Each of those needs its alarm bit on, and
    // both alarm bits were just cleared, so neither check could fire anyway.
    return warnings;
  }
  // This check runs when the alarm pair was sound or when only one alarm was on. A single low
  // alarm is still compared with the low warning.
  if (on(DM_AF_LOW_WARNING_ENABLE) && on(DM_AF_LOW_ALARM_ENABLE) && a.LowAlarmLimit >= a.LowWarningLimit) {
    a.Flags &= ~DM_AF_LOW_WARNING_ENABLE;
    warnings.push_back(IDS_WARN_LOW_WARNING);
  }
  if (on(DM_AF_HIGH_WARNING_ENABLE) && on(DM_AF_HIGH_ALARM_ENABLE) && a.HighWarningLimit >= a.HighAlarmLimit) {
    a.Flags &= ~DM_AF_HIGH_WARNING_ENABLE;
    warnings.push_back(IDS_WARN_HIGH_WARNING);
  }
  return warnings;
}

}  // namespace podconf
