#include "channel_table.h"

#include <cstring>

#include "dm/alarm_message.h"
#include "dm/chanrecord.h"
#include "dm/tables.h"

namespace chanview {

TableLook read_channel_table(const std::string& prefix) {
  TableLook out;
  void* values = dm_ValueTable(prefix.c_str());
  if (!values) return out;
  ValueTableData head;
  dm_LockTable(values);
  memcpy(&head, dm_TableData(values), sizeof head);
  const size_t n = head.Channels;
  const uint8_t* p = dm_TableData(values) + sizeof(ValueTableData);
  out.status.resize(n);
  memcpy(out.status.data(), p, 4 * n);
  if (head.BytesPerChannel == 8) {
    out.values.resize(n);
    memcpy(out.values.data(), p + 4 * n, 4 * n);
  }
  dm_UnlockTable(values);
  out.present = true;
  out.driver_status = head.DriverStatus;
  if (void* conf = dm_ConfTable(prefix.c_str())) {
    dm_LockTable(conf);
    const auto* h = static_cast<const TableHeader*>(conf);
    const size_t records = std::min<size_t>(n, h->data_size / DM_CHAN_RECORD_SIZE);
    out.channels.resize(records);
    for (size_t i = 0; i < records; ++i) {
      ChanRecord r;
      memcpy(&r, dm_TableData(conf) + DM_CHAN_RECORD_SIZE * i, sizeof r);
      ChannelConfig& c = out.channels[i];
      c.tag = dm_GetChanTag(&r);
      c.digital = head.BytesPerChannel == 4 || dm_ChanIsDigital(r);
      if (c.digital) continue;
      c.units = dm_GetChanUnits(&r);
      if (r.a.Flags & DM_AF_LOW_ALARM_ENABLE) c.low_alarm = r.a.LowAlarmLimit;
      if (r.a.Flags & DM_AF_HIGH_ALARM_ENABLE) c.high_alarm = r.a.HighAlarmLimit;
    }
    dm_UnlockTable(conf);
  }
  return out;
}

std::string status_text(uint32_t status) {
  if (status & DM_ST_INVALID) return "INVALID";
  if (status & DM_ST_ALARM) return status & DM_ST_ALARM_HIGH ? "ALARM HIGH" : "ALARM LOW";
  if (status & DM_ST_WARNING) return status & DM_ST_WARNING_HIGH ? "WARNING HIGH" : "WARNING LOW";
  return "OK";
}

}  // namespace chanview
