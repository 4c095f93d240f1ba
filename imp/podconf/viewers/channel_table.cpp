#include "channel_table.h"

#include <algorithm>
#include <cstring>

#include "dm/alarm_message.h"
#include "dm/chanrecord.h"
#include "dm/tables.h"

namespace chanview {

TableLook read_channel_table(const std::string& prefix) {
  TableLook out;
  // The server may have removed its tables or made them anew since the
  // last look: the tables there now are looked up again.
  dm_RefreshTables();
  void* values = dm_ValueTable(prefix.c_str());
  if (!values) return out;
  ValueTableData head;
  if (dm_LockTable(values) != 0) return out;  // not a finished table
  memcpy(&head, dm_TableData(values), sizeof head);
  // The channel count is believed only as far as the table's size carries
  // it (a table being made may not have its count yet).
  const size_t per_channel = head.BytesPerChannel == 8 ? 8 : 4;
  const size_t data_size = static_cast<const TableHeader*>(values)->data_size;
  const size_t fit = data_size > sizeof head ? (data_size - sizeof head) / per_channel : 0;
  const size_t n = std::min<size_t>(head.Channels, fit);
  const uint8_t* p = dm_TableData(values) + sizeof(ValueTableData);
  out.status.resize(n);
  if (n) memcpy(out.status.data(), p, 4 * n);
  if (head.BytesPerChannel == 8) {
    out.values.resize(n);
    if (n) memcpy(out.values.data(), p + 4 * n, 4 * n);
  }
  dm_UnlockTable(values);
  out.present = true;
  out.driver_status = head.DriverStatus;
  void* conf = dm_ConfTable(prefix.c_str());
  if (conf && dm_LockTable(conf) == 0) {
    const auto* h = static_cast<const TableHeader*>(conf);
    const size_t records = std::min<size_t>(n, h->data_size / DM_CHAN_RECORD_SIZE);
    out.channels.resize(records);
    for (size_t i = 0; i < records; ++i) {
      ChanRecord r;
      memcpy(&r, dm_TableData(conf) + DM_CHAN_RECORD_SIZE * i, sizeof r);
      ChannelConfig& c = out.channels[i];
      c.tag = dm_GetChanTag(&r);
      c.enabled = dm_ChanIsEnabled(r);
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
