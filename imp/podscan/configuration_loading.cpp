// Loading the device settings and the channel records into the device
// record, the server's configuration table and the scanner's working set.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "acquisition.h"
#include "debug_output.h"
#include "dm/channels.h"
#include "dm/config.h"
#include "dm/driver_error.h"
#include "dm/paths.h"
#include "dm/saved_values.h"
#include "dm/tables.h"
#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "scanner.h"

namespace {

constexpr uint32_t kNotValid = 1u << 5;

bool analogue_type(const ChanRecord& r) { return r.a.Type == DM_CHAN_AI || r.a.Type == DM_CHAN_AO || r.a.Type == DM_CHAN_CI; }

std::string device_name(const Scanner& s) { return std::string(s.device->DeviceName, strnlen(s.device->DeviceName, 12)); }

// A file's last-write time as a stamp (local time counted as UTC).
bool file_stamp(const char* path, TimeStamp* out) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  struct tm local;
  localtime_r(&st.st_mtim.tv_sec, &local);
  *out = dm_SystemTimeToStamp(local, static_cast<int>(st.st_mtim.tv_nsec / 1000000));
  return true;
}

void zero_disabled_references(KindState& k) {
  for (int i = 0; i < k.count; ++i) {
    const ChanRecord& r = k.records[i];
    if (!(r.a.Flags & DM_AF_ENABLE) || (r.a.Type != DM_CHAN_AI && r.a.Type != DM_CHAN_CI) ||
        !(r.a.Flags & DM_AF_REFERENCE_ENABLE))
      k.references[i] = 0.0f;
  }
}

std::string saved_file(const std::string& device, int type, const char* ext) {
  return device + "_" + dm_ChanTypeName(type) + ext;
}

// A saved-values file that cannot be used, reported by its name and errno
// as the driver error and in the debug output.
void report_bad_saved(const std::string& file, int e) {
  debug_print("saved values %s/%s: %s\r\n", dm_GetFolder("KSP_SAVED_VALUES"), file.c_str(), strerror(e));
  char text[96];
  snprintf(text, sizeof text, "BAD SAVED VALUES -%04d %s", e & 0xfff, file.c_str());
  dm_ReportDriverText(text);
}

// Reads one kind of saved values into `out` (0 where nothing was saved),
// and into `found` which of them were saved under their channel's tag. A
// missing file gives nothing; one that is unusable (not a regular file, too
// large) is reported and skipped; one cut short is reported and gives what
// it holds. An unusable tag file is reported by its own name and left out.
// true when values were read.
bool read_saved(const std::string& device, int type, bool by_tag, std::vector<uint32_t>& out, const KindState& k,
                std::vector<uint8_t>* found = nullptr) {
  out.assign(static_cast<size_t>(k.count), 0u);
  DmSavedValuesRead read;
  if (found) {
    found->assign(static_cast<size_t>(k.count), 0u);
    read.found = found->data();
  }
  const int rc = dm_ReadSavedValues(device.c_str(), type, by_tag, out.data(), k.records, k.count, &read);
  const int e = errno;
  if (read.tag_error != 0) report_bad_saved(saved_file(device, type, ".tag"), read.tag_error);
  if (rc == 0) return true;
  if (e == ENOENT) return false;
  report_bad_saved(saved_file(device, type, ".bin"), e);
  errno = e;
  return e == EIO;
}

// Why a saved analogue output value may not be written to its channel (the
// checks a client's write gets: a finite number inside the channel's
// engineering range when it has one), or nullptr.
const char* refused_output(const ChanRecord& r, float value) {
  if (!std::isfinite(value)) return "not a number";
  const float lowest = r.a.MinimumUnits, highest = r.a.MaximumUnits;
  const bool ranged = std::isfinite(lowest) && std::isfinite(highest) && lowest < highest;
  if (ranged && (value < lowest || value > highest)) return "outside the channel's range";
  return nullptr;
}

// The saved output values put back into the value table, for the outputs a
// new table shows as not valid (a server that started afresh): the first
// pass then writes them to the modules. Outputs that a running server's
// table still holds are what clients last requested and stay. A value not
// saved under its channel's tag (a file of another table, or no saved-values
// file at all), or one a client could not have written, is refused: the
// output keeps the table's value, and the first refused one is reported.
void restore_saved_outputs(Scanner& s, KindState& k) {
  Acquisition& a = acquisition(s);
  if (!a.save_enabled || !k.records || !k.published_status) return;
  const std::string device = device_name(s);
  std::vector<uint32_t> analogue, digital;
  std::vector<uint8_t> analogue_found, digital_found;
  const bool have_analogue =
      k.published_values && read_saved(device, DM_CHAN_AO, a.save_by_tag, analogue, k, &analogue_found);
  const bool have_digital = read_saved(device, DM_CHAN_DO, a.save_by_tag, digital, k, &digital_found);
  if ((!have_analogue && !have_digital) || dm_LockTable(k.value_table) != 0) return;
  int first_refused = -1;
  for (int i = 0; i < k.count; ++i) {
    const ChanRecord& r = k.records[i];
    if (!(r.a.Flags & DM_AF_ENABLE) || !(k.published_status[i] & kNotValid)) continue;
    const size_t at = static_cast<size_t>(i);
    const char* why = nullptr;
    if (r.a.Type == DM_CHAN_AO && have_analogue) {
      float f;
      memcpy(&f, &analogue[at], 4);
      why = !analogue_found[at] ? "not saved under its tag" : refused_output(r, f);
      if (!why) k.published_values[i] = f;
    } else if (r.a.Type == DM_CHAN_DO && have_digital) {
      why = !digital_found[at] ? "not saved under its tag" : nullptr;
      if (!why) k.published_status[i] = (k.published_status[i] & ~1u) | (digital[at] & 1u);
    }
    if (!why) continue;
    debug_print("saved value of %.2s%d refused: %s\r\n", k.prefix, i + 1, why);
    if (first_refused < 0) first_refused = i;
  }
  dm_UnlockTable(k.value_table);
  if (first_refused >= 0) {
    const int type = k.records[first_refused].a.Type;
    char text[96];
    snprintf(text, sizeof text, "BAD SAVED VALUE %1.2s%d %s", k.prefix, first_refused + 1,
             saved_file(device, type, ".bin").c_str());
    dm_ReportDriverText(text);
  }
}

}  // namespace

Acquisition& acquisition(Scanner& s) {
  static Acquisition a;
  if (!s.acquisition) s.acquisition = &a;
  return *static_cast<Acquisition*>(s.acquisition);
}

void load_alarm_work(KindState& k) {
  k.unsettled_count = k.count;
  for (int i = 0; i < k.count; ++i) {
    const ChanRecord& r = k.records[i];
    // Only enabled analogue inputs take the quiet pass's test; outputs (their
    // values come from the table's clients), disabled and digital channels
    // are always judged in full.
    if (k.unsettled) k.unsettled[i] = 1;
    if (k.quiet_limit)
      k.quiet_limit[i] = !((r.a.Flags & DM_AF_ENABLE) && (r.a.Type == DM_CHAN_AI || r.a.Type == DM_CHAN_CI))
                             ? std::numeric_limits<float>::quiet_NaN()
                         : (r.a.Flags & DM_AF_SIG_CHANGE_ENABLE) ? std::fabs(r.a.SigChangeValue)
                                                                  : std::numeric_limits<float>::infinity();
    if (k.input_type_bit) {
      const InputLimits l = make_input_limits(r);
      for (int which = 0; which < LIMIT_COUNT; ++which) k.input_limit[which][i] = l.limit[which];
      k.input_type_bit[i] = l.type_bit;
    }
    if (!analogue_type(r)) continue;
    k.alarm_work[0][i] = r.a.HighAlarmLimit;
    k.alarm_work[1][i] = r.a.LowAlarmLimit;
    k.alarm_work[2][i] = r.a.HighWarningLimit;
    k.alarm_work[3][i] = r.a.LowWarningLimit;
  }
  make_off_runs(k);
}

void make_off_runs(KindState& k) {
  k.off_run_count = 0;
  k.off_settled = false;
  if (!k.off_runs || !k.input_type_bit) return;
  // Groups of 8 channels (the significant-change marks are bytes of 8):
  // a run is the groups in a row whose channels are all off.
  int begin = -1;
  for (int g = 0;; g += 8) {
    const bool past = g >= k.count;
    bool off = !past;
    for (int i = g; off && i < g + 8 && i < k.count; ++i) off = (k.input_type_bit[i] & INPUT_OFF) != 0;
    if (off && begin < 0) begin = g;
    if (!off && begin >= 0) {
      const int end = past ? k.count : g;
      if (end - begin >= kOffRunMin) k.off_runs[k.off_run_count++] = OffRun{begin, end, false};
      begin = -1;
    }
    if (past) break;
  }
}

int read_channel_file(Scanner& s, int kind) {
  KindState& k = acquisition(s).kinds[kind];
  const char* type = dm_ChanTypeName(kind);
  std::string xml = std::string(type) + ".xml";
  std::string file = dm_UseXmlForRead(".") && access(xml.c_str(), F_OK) == 0 ? xml : std::string(type);
  TimeStamp stamp;
  if (!file_stamp(file.c_str(), &stamp)) return -1;
  auto* v = reinterpret_cast<ValueTableData*>(dm_TableData(k.value_table));
  if (dm_StampDiffMs(stamp, v->ConfigTime) == 0) return 0;  // unchanged since it was loaded
  if (dm_LockTable(k.conf_table) != 0) return -1;
  int r = dm_ReadChannelsHere(kind, k.records, 0, k.count);
  int e = errno;
  if (r == 0) dm_NotifyTable(k.conf_table, 0);
  dm_UnlockTable(k.conf_table);
  if (r != 0) {
    errno = e;
    return -1;
  }
  dm_LockTable(k.value_table);
  v->ConfigTime = stamp;
  dm_UnlockTable(k.value_table);
  return k.count * static_cast<int>(DM_CHAN_RECORD_SIZE);
}

void load_save_settings(Scanner& s) {
  Acquisition& a = acquisition(s);
  const bool was_enabled = a.save_enabled;
  const uint32_t was_period = a.save_period;
  uint32_t period = 0;
  if (dm_ReadSaveSettings(&a.save_enabled, &a.save_by_tag, &period) != 0) a.save_enabled = 0;
  a.save_period = period;
  if (!a.save_enabled) return;
  if (!was_enabled || period != was_period) {
    TimeStamp now = dm_Now();
    a.next_save = dm_NextPeriodStart(now, now, period);
  }
  // Switched on: the outputs as they are now go into the first due save,
  // whether or not a pass changed them since.
  if (!was_enabled) a.changed[DM_CHAN_AO] = a.changed[DM_CHAN_DO] = 1;
}

int modules_fit_table(Scanner& s) {
  const Acquisition& a = acquisition(s);
  const KindState& k = a.kinds[KIND_AI];
  if (!k.attached) return 0;
  for (int index = IMP_ADDRESSES - 1; index >= 0; --index) {
    const int code = imp_module_word_code(a.settings.ModuleWord[index]);
    if (code == 0) continue;
    // A 35952B takes its own address and the next.
    const int last = index + (code == IMP_CODE_35952B && index + 1 < IMP_ADDRESSES ? 1 : 0);
    if ((last + 1) * IMP_CHANNELS_PER_ADDRESS <= k.count) return 0;
    char line[128];
    snprintf(line, sizeof line, "address %d needs %d channels; table %.2s has %d\r\n", index + 1,
             (last + 1) * IMP_CHANNELS_PER_ADDRESS, k.prefix, k.count);
    debug_write(line);
    errno = ERANGE;
    report_failure("CAN'T LOAD PATH DESCS -%04d");
    return -1;
  }
  return 0;
}

int load_configuration(Scanner& s) {
  Acquisition& a = acquisition(s);
  if (dm_ReadConfigHere(&a.settings, sizeof a.settings) != 0) {
    report_failure("CAN'T READ CONFIGURATION -%04d");
    return -1;
  }
  memcpy(s.device->Settings, &a.settings, sizeof a.settings);
  load_save_settings(s);

  // At most one kind is attached: the first whose value table is usable.
  a.kinds[KIND_AI].count = 1000;
  for (int kind = 0; kind < KIND_COUNT; ++kind) {
    KindState& k = a.kinds[kind];
    const char* p = s.device->TablePrefixes + 2 * kind;
    if (!p[0]) continue;
    k.prefix[0] = p[0];
    k.prefix[1] = p[1];
    void* table = dm_ValueTable(k.prefix);
    if (!table) continue;  // also refuses a table too small for its channels
    auto* v = reinterpret_cast<ValueTableData*>(dm_TableData(table));
    if (v->Channels < k.count) k.count = v->Channels;
    k.value_table = table;
    uint8_t* data = dm_TableData(table);
    k.published_status = reinterpret_cast<uint32_t*>(data + sizeof(ValueTableData));
    k.published_values =
        v->BytesPerChannel == 8 ? reinterpret_cast<float*>(data + sizeof(ValueTableData) + 4u * v->Channels) : nullptr;
    k.published_paths = data + sizeof(ValueTableData) + size_t{v->BytesPerChannel} * v->Channels;
    k.attached = true;
    break;
  }

  for (KindState& k : a.kinds) {
    if (!k.attached) continue;
    k.paths.reset(new (std::nothrow) uint8_t[PATH_DESCRIPTOR_SIZE * static_cast<size_t>(k.count) + 1]());
    k.path_changed.reset(new (std::nothrow) uint8_t[static_cast<size_t>(k.count) + 1]());
    k.all_paths_changed = true;
    if (!k.paths || !k.path_changed) {
      errno = ENOMEM;
      report_failure("CAN'T LOAD PATH DESCS -%04d");
      terminate_scanner(s, errno);
    }
    for (int i = 0; i < k.count; ++i) memcpy(k.paths.get() + PATH_DESCRIPTOR_SIZE * i, &PATH_DESCRIPTOR_UNSET, 2);
  }
  if (modules_fit_table(s) != 0) return -1;
  debug_write("linked\r\n");

  // One zeroed block for the private arrays of every kind. Each array starts
  // at the same offset within a cache line as the table's array it is
  // published to, so the pass's copies and comparisons run on equally
  // aligned pairs (the table's arrays follow its 20-byte header).
  constexpr size_t kLine = 64;
  size_t bytes = 0;
  for (int kind = 0; kind < KIND_COUNT; ++kind) {
    size_t n = static_cast<size_t>(a.kinds[kind].count);
    bytes += 4 * n + kLine;
    if (kind == KIND_AI || kind == KIND_AO || kind == KIND_CI) bytes += 8 * n + 2 * kLine;
    if (kind == KIND_AI || kind == KIND_CI) bytes += 4 * n + kLine;
  }
  a.private_block.reset(new (std::nothrow) uint8_t[bytes + kLine]());
  if (!a.private_block) {
    errno = ENOMEM;
    report_failure("CAN'T GET MEMORY -%04d");
    return -1;
  }
  uint8_t* next = a.private_block.get();
  // n bytes placed as `like` is within its cache line (a line's start without it).
  auto take = [&next](size_t n, const void* like = nullptr) {
    const auto want = reinterpret_cast<uintptr_t>(like) % kLine;
    next += (want - reinterpret_cast<uintptr_t>(next) % kLine + kLine) % kLine;
    uint8_t* p = next;
    next += n;
    return p;
  };
  for (int kind = 0; kind < KIND_COUNT; ++kind) {
    KindState& k = a.kinds[kind];
    size_t n = static_cast<size_t>(k.count);
    k.status = reinterpret_cast<uint32_t*>(take(4 * n, k.published_status));
    if (kind == KIND_AI || kind == KIND_AO || kind == KIND_CI) {
      k.values = reinterpret_cast<float*>(take(4 * n, k.published_values));
      k.last_reported = reinterpret_cast<uint32_t*>(take(4 * n, k.published_values));
    }
    if (kind == KIND_AI || kind == KIND_CI) k.references = reinterpret_cast<float*>(take(4 * n));
  }

  for (int kind = 0; kind < KIND_COUNT; ++kind) {
    KindState& k = a.kinds[kind];
    if (!k.attached) continue;
    k.conf_table = dm_ConfTable(k.prefix);
    if (!k.conf_table ||
        static_cast<TableHeader*>(k.conf_table)->data_size < DM_CHAN_RECORD_SIZE * static_cast<size_t>(k.count)) {
      k.attached = false;
      continue;
    }
    k.records = reinterpret_cast<ChanRecord*>(dm_TableData(k.conf_table));
    if (read_channel_file(s, kind) == -1) {
      report_failure("CAN'T READ CONFIGURATION -%04d");
      return -1;
    }
    for (auto& w : k.alarm_work) {
      w.reset(new (std::nothrow) float[static_cast<size_t>(k.count) + 1]());
      if (!w) {
        errno = ENOMEM;
        report_failure("CAN'T GET MEMORY -%04d");
        return -1;
      }
    }
    k.quiet_limit.reset(new (std::nothrow) float[static_cast<size_t>(k.count) + 1]());
    k.unsettled.reset(new (std::nothrow) uint32_t[static_cast<size_t>(k.count) + 1]());
    bool limits = true;
    for (auto& l : k.input_limit) {
      l.reset(new (std::nothrow) float[static_cast<size_t>(k.count) + 1]());
      limits = limits && l;
    }
    k.input_type_bit.reset(new (std::nothrow) uint32_t[static_cast<size_t>(k.count) + 1]());
    k.sig_marks.reset(new (std::nothrow) uint8_t[static_cast<size_t>(k.count) / 8 + 1]());
    k.off_runs.reset(new (std::nothrow) OffRun[static_cast<size_t>(k.count) / kOffRunMin + 1]());
    if (!k.quiet_limit || !k.unsettled || !limits || !k.input_type_bit || !k.sig_marks || !k.off_runs) {
      errno = ENOMEM;
      report_failure("CAN'T GET MEMORY -%04d");
      return -1;
    }
    load_alarm_work(k);
    restore_saved_outputs(s, k);
    memcpy(k.status, k.published_status, 4u * static_cast<size_t>(k.count));
    if (k.values && k.published_values) memcpy(k.values, k.published_values, 4u * static_cast<size_t>(k.count));
    if (k.last_reported)
      for (int i = 0; i < k.count; ++i) k.last_reported[i] = LAST_REPORTED_NONE;
    if (k.references) {
      // Saved references by position; a missing file leaves them at 0.
      std::vector<uint32_t> saved;
      read_saved(device_name(s), kind, false, saved, k);
      memcpy(k.references, saved.data(), 4u * saved.size());
      zero_disabled_references(k);
    }
  }
  snprintf(s.computer_name, sizeof s.computer_name, "%s", dm_GetComputerName());
  snprintf(s.user_name, sizeof s.user_name, "%.256s", dm_GetUserName());
  return 0;
}

void release_working_arrays(Scanner& s) {
  Acquisition& a = acquisition(s);
  for (KindState& k : a.kinds) {
    if (k.alarm_work[0] && k.records) {
      for (int i = 0; i < k.count; ++i) {
        ChanRecord& r = k.records[i];
        if (!analogue_type(r)) continue;
        r.a.HighAlarmLimit = k.alarm_work[0][i];
        r.a.LowAlarmLimit = k.alarm_work[1][i];
        r.a.HighWarningLimit = k.alarm_work[2][i];
        r.a.LowWarningLimit = k.alarm_work[3][i];
      }
    }
    for (auto& w : k.alarm_work) w.reset();
    k.quiet_limit.reset();
    k.unsettled.reset();
    for (auto& l : k.input_limit) l.reset();
    k.input_type_bit.reset();
    k.sig_marks.reset();
    k.off_runs.reset();
    k.off_run_count = 0;
  }
  a.private_block.reset();
}

int recompute_references(Scanner& s, int kind) {
  KindState& k = acquisition(s).kinds[kind];
  if (!k.attached || !k.references) return 0;
  bool changed = false;
  for (int i = 0; i < k.count; ++i) {
    float old = k.references[i];
    float now = 0.0f;
    if (!(k.published_status[i] & 0x020) && (k.published_status[i] & 0x080) &&
        (k.records[i].a.Flags & DM_AF_REFERENCE_ENABLE))
      now = old + (k.published_values ? k.published_values[i] : 0.0f);
    if (memcmp(&now, &old, sizeof now) != 0) changed = true;
    k.references[i] = now;
  }
  if (!changed) return 0;
  std::string name = device_name(s);
  return dm_WriteSavedValues(name.c_str(), kind, reinterpret_cast<const uint32_t*>(k.references), k.records, k.count);
}
