/*
 * Builds, from the server's device table, one entry per channel table of each device (its
 * two-letter prefixes plus its status prefix), subscribes to the value, configuration and error
 * tables, and on each collect turns the shared tables into ChannelReadings. collect_table reloads
 * a table's configuration texts through load_info only when the value table's ConfigTime moves,
 * skips the table when its status and value bytes match the last snapshot, and otherwise publishes
 * each channel whose status, value or configuration differs from what it last published. The same
 * pass recounts alarms and warnings and tracks the newest IMP read time. attach must run before
 * collect; the destructor unsubscribes.
 */
#include "channel_watch.h"

#include <strings.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "dm/alarm_message.h"
#include "dm/chanrecord.h"
#include "dm/tables.h"
#include "dm/table_subscription.h"
#include "imp/device_settings.h"

namespace bridge {

namespace {

// Copies a fixed-width char field up to its first NUL or n bytes, so a field filling its whole
// width without a terminator stays in bounds.
std::string fixed(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

bool same_stamp(TimeStamp a, TimeStamp b) { return a.seconds == b.seconds && a.milliseconds == b.milliseconds; }

// IMP readings with an error code are NaN patterns above 0xFF800000; the
// code is the second byte.
constexpr bool error_bits(uint32_t bits) { return bits > 0xFF800000u; }

// Limits compared by their bits: NaN (no limit) equals NaN.
bool same_limit(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// load_info uses this to decide whether to replace a channel's shared ChannelInfo. Because limits
// are compared by bits, an analog channel without limits is not marked changed at every reload.
bool same_info(const ChannelInfo& a, const ChannelInfo& b) {
  return same_limit(a.high_alarm, b.high_alarm) && same_limit(a.low_alarm, b.low_alarm) &&
         same_limit(a.high_warning, b.high_warning) && same_limit(a.low_warning, b.low_warning) && a.same_texts(b) && a.digital == b.digital && a.enabled == b.enabled;
}

}  // namespace

void ChannelInfo::set_texts(std::string_view tag, std::string_view description, std::string_view units,
                            std::string_view high_text, std::string_view low_text) {
  // Concatenates the five texts and records each one's cumulative end. For example, "TI101",
  // "Inlet" and "C" give texts_ "TI101InletC" and ends_ {5,10,11,11,11}.
  texts_.clear();
  size_t k = 0;
  for (std::string_view t : {tag, description, units, high_text, low_text}) {
    // A record's texts are a few dozen bytes; a longer one is cut.
    texts_.append(t.substr(0, 0xFFFF - texts_.size()));
    // Each text is cut so the running size never passes 0xFFFF, which keeps every end offset
    // within uint16_t.
    ends_[k++] = static_cast<uint16_t>(texts_.size());
  }
  texts_.shrink_to_fit();
}

// Packs the key as device above bit 40, the prefix's first byte in bits 32-39, its second in bits
// 24-31 and the channel in the low 24 bits. Device 3, "AI", channel 12 gives
// (3<<40)|(0x41<<32)|(0x49<<24)|12. A missing prefix byte counts as 0.
uint64_t channel_key(int device, const std::string& prefix, int channel) {
  const auto p0 = static_cast<unsigned char>(prefix.size() > 0 ? prefix[0] : 0);
  const auto p1 = static_cast<unsigned char>(prefix.size() > 1 ? prefix[1] : 0);
  return (static_cast<uint64_t>(static_cast<uint32_t>(device)) << 40) | (static_cast<uint64_t>(p0) << 32) |
         (static_cast<uint64_t>(p1) << 24) | (static_cast<uint64_t>(channel) & 0xFFFFFF);
}

ChannelWatch::~ChannelWatch() { detach(); }

int ChannelWatch::attach(int pid, std::string* error) {
  // Set before any failure path, because detach unsubscribes with this pid.
  pid_ = pid;
  if (dm_AttachDeviceTable() != 0) {
    *error = std::string("no device table: ") + strerror(errno) + " (is the server running?)";
    return -1;
  }
  void* device_table = dm_OpenSharedTable("dm_device");
  dm_LockTable(device_table);
  for (int i = 0; i < dm_DeviceCount(); ++i) {
    const DeviceRecord* d = dm_DeviceAt(i);
    DeviceInfo info;
    info.index = i;
    info.name = fixed(d->DeviceName, sizeof d->DeviceName);
    info.print_name = fixed(d->ObjectName, sizeof d->ObjectName);
    info.driver = fixed(d->DriverName, sizeof d->DriverName);
    info.number = d->DeviceNumber;
    // Any driver name beginning with "imp", in any case, marks the device as IMP.
    info.imp = strncasecmp(info.driver.c_str(), "imp", 3) == 0;
    info.status_prefix = dm_DeviceStatusPrefix(i);
    std::vector<std::string> prefixes;
    for (int k = 0; k < 5; ++k)
      if (d->TablePrefixes[2 * k]) prefixes.push_back(fixed(d->TablePrefixes + 2 * k, 2));
    devices_.push_back(info);
    for (const std::string& p : prefixes) tables_.push_back(Table{i, p, false});
    if (!info.status_prefix.empty() && info.status_prefix[0]) tables_.push_back(Table{i, info.status_prefix, true});
  }
  dm_UnlockTable(device_table);
  for (Table& t : tables_) {
    // Prefixes are upper-cased before the value and configuration tables are looked up by name.
    for (char& c : t.prefix) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    t.values = dm_ValueTable(t.prefix.c_str());
    t.conf = dm_ConfTable(t.prefix.c_str());
    if (!t.values) continue;  // a table the server did not make: nothing to publish
    const auto* head = reinterpret_cast<const ValueTableData*>(dm_TableData(t.values));
    t.channels = head->Channels;
    t.bytes = head->BytesPerChannel;
    const size_t n = static_cast<size_t>(t.channels);
    // Every channel starts out sharing one empty ChannelInfo; load_info replaces a channel's entry
    // only when its record differs.
    t.info.assign(n, std::make_shared<const ChannelInfo>());
    t.status.assign(n, 0);
    t.value.assign(n, 0.0f);
    t.published.assign(n, 0);
    t.info_changed.assign(n, 0);
    t.flags.assign(n, 0);
    // seen spans bytes*n: status words and values for 8-byte tables, status words alone for 4-byte
    // ones.
    t.seen.assign(static_cast<size_t>(t.bytes) * n, 0);
  }
  // Subscribed to the value tables (passes), their configuration tables
  // (reconfigurations) and the error table (driver errors).
  std::vector<void*> targets;
  for (const Table& t : tables_) {
    if (t.values) targets.push_back(t.values);
    if (t.conf) targets.push_back(t.conf);
  }
  if (void* errors = dm_OpenSharedTable("dm_errors")) targets.push_back(errors);
  // The first failed subscription makes detach drop those already made. devices_ and tables_ stay
  // filled.
  for (void* target : targets) {
    if (dm_SubscribeTable(target, pid) < 0) {
      *error = std::string("cannot subscribe to a table: ") + strerror(errno);
      detach();
      return -1;
    }
    subscribed_.push_back(target);
  }
  return 0;
}

// Clears the list, so a second call (the destructor after an explicit detach) unsubscribes
// nothing.
void ChannelWatch::detach() {
  for (void* t : subscribed_) dm_UnsubscribeTable(t, pid_);
  subscribed_.clear();
}

int ChannelWatch::device_of(const std::string& prefix) const {
  for (const Table& t : tables_)
    if (strcasecmp(t.prefix.c_str(), prefix.c_str()) == 0) return t.device;
  return -1;
}

// Also nullptr for a channel outside 1..channels or a table not yet collected, since has_config is
// set at the first collect. The pointer belongs to the table's shared_ptr, which a later
// reconfiguration may replace.
const ChannelInfo* ChannelWatch::info(const std::string& prefix, int channel) const {
  for (const Table& t : tables_)
    if (strcasecmp(t.prefix.c_str(), prefix.c_str()) == 0)
      return channel >= 1 && channel <= t.channels && t.has_config ? t.info[static_cast<size_t>(channel - 1)].get()
                                                                   : nullptr;
  return nullptr;
}

// Only IMP non-status tables ever raise newest, so other devices report 0.
uint64_t ChannelWatch::newest_reading(int device) const {
  uint64_t newest = 0;
  for (const Table& t : tables_)
    if (t.device == device && t.newest > newest) newest = t.newest;
  return newest;
}

// Counts come from the last collect that got past the unchanged-table check. Only enabled channels
// count.
int ChannelWatch::active_alarms(int device) const {
  int n = 0;
  for (const Table& t : tables_)
    if (t.device == device) n += t.alarms;
  return n;
}

int ChannelWatch::active_warnings(int device) const {
  int n = 0;
  for (const Table& t : tables_)
    if (t.device == device) n += t.warnings;
  return n;
}

// Only status tables with 8 bytes per channel qualify, cut to whole rows: 25 channels give 2 rows,
// 20 entries, and the last 5 are dropped.
std::vector<StatusRows> ChannelWatch::status_rows() const {
  std::vector<StatusRows> out;
  for (const Table& t : tables_) {
    if (!t.status_table || !t.values || t.bytes != 8) continue;
    const size_t rows = static_cast<size_t>(t.channels / 10);
    StatusRows r;
    r.device = t.device;
    r.values.assign(t.value.begin(), t.value.begin() + static_cast<long>(rows * 10));
    r.status.assign(t.status.begin(), t.status.begin() + static_cast<long>(rows * 10));
    out.push_back(std::move(r));
  }
  return out;
}

void ChannelWatch::load_info(Table& t) {
  if (!t.conf) return;
  const auto* h = static_cast<const TableHeader*>(t.conf);
  dm_LockTable(t.conf);
  // Channels beyond the records present keep a default ChannelInfo: disabled, analog, with no
  // texts.
  const size_t records = h->data_size / DM_CHAN_RECORD_SIZE;
  for (size_t i = 0; i < static_cast<size_t>(t.channels); ++i) {
    ChannelInfo info;
    if (i < records) {
      ChanRecord r;
      memcpy(&r, dm_TableData(t.conf) + DM_CHAN_RECORD_SIZE * i, sizeof r);
      // A digital record in an analog table (an IMP input, a status row's
      // "ST" and "RS" switches) publishes its state, not its value.
      info.digital = t.bytes == 4 || dm_ChanIsDigital(r);
      info.enabled = dm_ChanIsEnabled(r);
      if (info.digital) {
        info.set_texts(dm_GetChanTag(&r), dm_GetChanDescription(&r), "",
                       fixed(r.d.HighStateText, sizeof r.d.HighStateText),
                       fixed(r.d.LowStateText, sizeof r.d.LowStateText));
      } else {
        info.set_texts(dm_GetChanTag(&r), dm_GetChanDescription(&r), dm_GetChanUnits(&r));
        const uint32_t f = r.a.Flags;
        const float none = __builtin_nanf("");
        info.high_alarm = (f & DM_AF_HIGH_ALARM_ENABLE) ? r.a.HighAlarmLimit : none;
        info.low_alarm = (f & DM_AF_LOW_ALARM_ENABLE) ? r.a.LowAlarmLimit : none;
        info.high_warning = (f & DM_AF_HIGH_WARNING_ENABLE) ? r.a.HighWarningLimit : none;
        info.low_warning = (f & DM_AF_LOW_WARNING_ENABLE) ? r.a.LowWarningLimit : none;
      }
    }
    // Readings already holding the old pointer keep the old texts. info_changed forces this
    // channel out at the next comparison even if its status and value stand.
    if (!same_info(info, *t.info[i])) {
      t.info[i] = std::make_shared<const ChannelInfo>(std::move(info));
      t.info_changed[i] = 1;
    }
    // Flags are refreshed for every channel on each load, changed or not.
    t.flags[i] = static_cast<uint8_t>((t.info[i]->enabled ? kEnabled : 0) | (t.info[i]->digital ? kDigital : 0));
  }
  dm_UnlockTable(t.conf);
}

void ChannelWatch::collect_table(Table& t, bool all, std::vector<ChannelReading>* out) {
  auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(t.values));
  // Configuration texts are read again when the driver loaded a new
  // configuration (its time stamp in the value table changed). The two
  // tables are never locked together.
  dm_LockTable(t.values);
  // The value table is unlocked before load_info locks the configuration table.
  const TimeStamp config_time = head->ConfigTime;
  dm_UnlockTable(t.values);
  bool reconfigured = false;
  // The first collect always loads, since has_config starts false.
  if (!t.has_config || !same_stamp(config_time, t.config_time)) {
    load_info(t);
    t.config_time = config_time;
    t.has_config = true;
    reconfigured = true;
  }
  const size_t n = static_cast<size_t>(t.channels);
  // After the ValueTableData head come n 4-byte status words, then n 4-byte values when bytes is
  // 8, then the detail entries at offset bytes*n. For n=100 and bytes 8, the values start 400
  // bytes past the head and the details 800.
  const uint8_t* statuses = dm_TableData(t.values) + sizeof(ValueTableData);
  const uint8_t* values = statuses + 4 * n;
  const uint8_t* details = statuses + static_cast<size_t>(t.bytes) * n;
  // The status words and the values lie one after the other.
  const size_t rows = static_cast<size_t>(t.bytes) * n;
  // Detail entries are read only in an IMP device's non-status tables.
  const bool paths = devices_[static_cast<size_t>(t.device)].imp && !t.status_table;
  dm_LockTable(t.values);
  // Only the head of each detail entry is read: its kind and time. The
  // scanner gives every channel of an IMP the time of that IMP's read and
  // writes them all, the address's first channel among them, whenever it
  // writes one: the newest of the addresses' first entries is the table's
  // newest reading.
  constexpr size_t kDetailHead = offsetof(ValueDetail, server);
  // Steps one IMP address at a time, reading only each address's first entry. newest only ever
  // grows.
  if (paths)
    for (size_t i = 0; i < n; i += static_cast<size_t>(IMP_CHANNELS_PER_ADDRESS)) {
      ValueDetail d;
      memcpy(&d, details + DM_VALUE_DETAIL_SIZE * i, kDetailHead);
      const uint64_t ft = static_cast<uint64_t>(d.filetime_high) << 32 | d.filetime_low;
      if (d.kind == 4 && ft > t.newest) t.newest = ft;
    }
  // Unchanged rows under an unchanged configuration: no channel has
  // anything to publish, and the alarm and warning counts stand.
  if (!all && !reconfigured && t.seen_valid && memcmp(t.seen.data(), statuses, rows) == 0) {
    dm_UnlockTable(t.values);
    return;
  }
  // The snapshot is taken after the check, so the next call compares against this look.
  memcpy(t.seen.data(), statuses, rows);
  t.seen_valid = true;
  t.alarms = t.warnings = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t s;
    memcpy(&s, statuses + 4 * i, 4);
    float v = 0;
    // Tables of 4 bytes per channel have no values, and v stays 0.
    if (t.bytes == 8) memcpy(&v, values + 4 * i, 4);
    const bool enabled = t.flags[i] & kEnabled;
    if (enabled) {
      if (s & DM_ST_ALARM) ++t.alarms;
      if (s & DM_ST_WARNING) ++t.warnings;
    }
    // A channel published before keeps being compared after it is disabled, so its later changes
    // still come out.
    if (!enabled && !t.published[i]) continue;
    // Values are compared by bits: an unchanged NaN counts as unchanged, and a digital channel's
    // value is ignored.
    const bool value_changed = !(t.flags[i] & kDigital) && memcmp(&v, &t.value[i], 4) != 0;
    if (!all && !t.info_changed[i] && t.published[i] && s == t.status[i] && !value_changed) continue;
    ChannelReading r;
    r.device = t.device;
    r.prefix = t.prefix;
    r.channel = static_cast<int>(i) + 1;
    r.status = s;
    r.value = v;
    r.conf = t.info[i];
    // filetime and the error fields stay 0 and false unless the entry is an IMP path entry of kind
    // 4.
    if (paths) {
      ValueDetail d;
      memcpy(&d, details + DM_VALUE_DETAIL_SIZE * i, kDetailHead);
      if (d.kind == 4) {
        r.filetime = static_cast<uint64_t>(d.filetime_high) << 32 | d.filetime_low;
        uint32_t bits;
        memcpy(&bits, &d.value, 4);
        r.error_reading = error_bits(bits);
        // Takes bits 16-23 of the raw reading; bits 0xFF8A1234 give 0x8A.
        r.error_code = static_cast<int>((bits >> 16) & 0xFF);
      }
    }
    // Stored only for published channels, so the next pass compares against what went out.
    t.status[i] = s;
    t.value[i] = v;
    t.published[i] = 1;
    t.info_changed[i] = 0;
    out->push_back(std::move(r));
  }
  // Status rows are kept whole for the metrics, published or not.
  if (t.status_table && t.bytes == 8)
    for (size_t i = 0; i < n; ++i) {
      // Status tables keep every channel here, including disabled ones skipped above, for
      // status_rows.
      memcpy(&t.status[i], statuses + 4 * i, 4);
      memcpy(&t.value[i], values + 4 * i, 4);
    }
  dm_UnlockTable(t.values);
}

// Tables without a value table are skipped. Readings come out in tables_ order: each device's
// prefixes, then its status table.
std::vector<ChannelReading> ChannelWatch::collect(bool all) {
  std::vector<ChannelReading> out;
  for (Table& t : tables_)
    if (t.values) collect_table(t, all, &out);
  return out;
}

}  // namespace bridge
