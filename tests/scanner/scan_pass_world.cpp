/*
 * Builds the loaded scanner that each scan pass test starts from, and the helpers to read and
 * change it. SetUp creates the device, processor, AI, SY and logger tables, binds the "xalarms"
 * and logger receivers, builds the device folder and loads the configuration from inside it. It
 * then replaces the kind routines with kDoubles, so every pass reads through read_double.
 * read_double consumes each scripted reading once, so a test calls read() before every pass that
 * should see a new value. The summary helpers address the SY value words, and save_judging and
 * restore_judging copy the AI kind's judging arrays and event data out and back.
 */
#include "scan_pass_world.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dm/chanrecord.h"
#include "dm/tables.h"
#include "imp/device_settings.h"
#include "ksp/table_builder.h"

namespace scantest {

// Shared by every test in the process; SetUp resets all three.
Reading g_readings[kChannels];
int g_read_result = 1;
int g_read_calls = 0;

namespace {

int configure_double(Scanner&, int) { return 0; }

// Writes the scripted readings as the reading cycle would: bit 5 for a
// failed reading, else the value (analogue) or bit 0 with bit 7 cleared
// (digital).
int read_double(Scanner& s, int kind) {
  // Counted before the result check, so failing and "nothing new" calls are counted too.
  ++g_read_calls;
  if (g_read_result == -1) {
    errno = EIO;
    return -1;
  }
  // Returns before the loop, so the pending readings keep apply set and are used by the next pass
  // that does read.
  if (g_read_result == 2) return 2;
  KindState& k = acquisition(s).kinds[kind];
  // Bounded by both the scripted array and the kind's channel count, so a smaller table never
  // reads past its arrays.
  for (int i = 0; i < kChannels && i < k.count; ++i) {
    Reading& r = g_readings[i];
    if (!r.apply) continue;
    r.apply = false;
    uint32_t& n = k.status[i];
    if (r.failed) {
      // A failed reading sets only the invalid bit; the channel's previous value and other status
      // bits stay as they were.
      n |= DM_ST_INVALID;
      continue;
    }
    n &= ~DM_ST_INVALID;
    // A digital reading sets DM_ST_SIGCHANGE when the value is nonzero and clears it otherwise,
    // always clears DM_ST_OUTPUT, and leaves values[i] untouched.
    if (dm_ChanIsDigital(k.records[i]))
      n = (r.value != 0.0f ? n | DM_ST_SIGCHANGE : n & ~DM_ST_SIGCHANGE) & ~DM_ST_OUTPUT;
    else
      k.values[i] = r.value;
  }
  // Any result other than -1 and 2 (1 by default) is returned after the readings have been
  // applied.
  return g_read_result;
}

// Only the first kind's entry has a read routine; every kind's configure routine returns 0.
const KindRoutines kDoubles[KIND_COUNT] = {
    {configure_double, read_double}, {configure_double, nullptr}, {configure_double, nullptr},
    {configure_double, nullptr},     {configure_double, nullptr},
};

}  // namespace

void World::SetUp() {
  Sandbox::SetUp();
  // The scripted state is global, so a test must never inherit the readings or result of the
  // previous one.
  for (Reading& r : g_readings) r = {};
  g_read_result = 1;
  g_read_calls = 0;
  ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
  // SY: summary channels, without alarm processing and without an owner.
  ASSERT_NE(ksp::create_processor_table({{"ALARM", "Alarms", "", 0, 1, 0, 0}, {"SUMMARY", "Summary", "SY", 1, 1, 0, 0}}),
            nullptr);
  ASSERT_EQ(ksp::create_channel_tables({"AI", channels_, 8, 2}), 0);
  ASSERT_EQ(ksp::create_channel_tables({"SY", 8, 4, 1}), 0);
  // Logger 1 is marked active with kLoggerPid, which gives it the mailslot name that logger_ binds
  // below.
  auto* logger = reinterpret_cast<LoggerRecord*>(dm_TableData(ksp::create_logger_table(1)) + 4);
  logger->Active = 1;
  logger->ProcessId = kLoggerPid;
  // Logger 1 records channel 1 (bitmap 1; B = channels / 8 bytes per
  // bitmap, none below 8 channels).
  if (channels_ >= 8) dm_TableData(dm_EventTable("AI"))[channels_ / 8] |= 0x80;
  for (int ch = 0; ch < 2; ++ch) {
    // Both summary channels are configured as enabled digital outputs.
    auto* r = reinterpret_cast<ChanRecordDigital*>(dm_TableData(dm_ConfTable("SY")) + DM_CHAN_RECORD_SIZE * ch);
    r->Type = DM_CHAN_DO;
    r->Flags = DM_DF_ENABLE;
  }
  alarms_.emplace("xalarms");
  logger_.emplace("dm_" + std::to_string(kLoggerPid) + ".slt");
  ASSERT_TRUE(alarms_->ok() && logger_->ok());

  const std::string folder = root_ + "/CURRENT_CONFIG/IMP_1";
  ImpDeviceSettings settings{};
  settings.FastScanRate = 1000;
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(folder, &settings, channels_, true, &error)) << error;
  // The configuration is loaded with the device folder as the working directory.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  s_ = &the_scanner();
  s_->device = dm_FindDevice("imp", 1);
  ASSERT_NE(s_->device, nullptr);
  ASSERT_EQ(load_configuration(*s_), 0);
  // Set after load_configuration, so the pass uses the doubles rather than whatever routines the
  // load sets up.
  acquisition(*s_).routines = kDoubles;
  // The active and unacknowledged summary channels are SY1 and SY2, the ones summary() reads.
  s_->alarm_active_channel = {{'S', 'Y'}, 1};
  s_->alarm_unack_channel = {{'S', 'Y'}, 2};
}

void World::publish(int i, uint32_t status, float value) {
  KindState& k = ai();
  // Private and published arrays are written alike, so the pass sees no change that it did not
  // make itself.
  k.published_status[i] = k.status[i] = status;
  k.published_values[i] = k.values[i] = value;
}

uint32_t World::summary(int channel) {
  uint32_t s;
  // Channel numbers start at 1: each channel has a 4-byte word after the ValueTableData header,
  // and only bit 0, its state, is returned.
  memcpy(&s, dm_TableData(dm_ValueTable("SY")) + sizeof(ValueTableData) + 4 * (channel - 1), 4);
  return s & 1;
}

void World::set_summary(int channel, uint32_t state) {
  memcpy(dm_TableData(dm_ValueTable("SY")) + sizeof(ValueTableData) + 4 * (channel - 1), &state, 4);
}

// Copies exactly data_size bytes of the AI value table, header data included, for byte-wise
// comparisons.
std::vector<uint8_t> World::snapshot() {
  void* t = dm_ValueTable("AI");
  const auto* h = static_cast<const TableHeader*>(t);
  return std::vector<uint8_t>(dm_TableData(t), dm_TableData(t) + h->data_size);
}

// The event table's data is copied whole; the channel records are copied only when asked for, as
// raw bytes of count * DM_CHAN_RECORD_SIZE.
JudgingState World::save_judging(bool with_records) {
  const KindState& k = ai();
  const auto n = static_cast<size_t>(k.count);
  auto* event = static_cast<TableHeader*>(dm_EventTable("AI"));
  JudgingState st{{k.status, k.status + n},
                  {k.published_status, k.published_status + n},
                  {k.last_reported, k.last_reported + n},
                  {k.unsettled.get(), k.unsettled.get() + n},
                  {k.values, k.values + n},
                  {k.published_values, k.published_values + n},
                  {dm_TableData(event), dm_TableData(event) + event->data_size},
                  {},
                  k.unsettled_count,
                  k.off_settled};
  if (with_records) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(k.records);
    st.records.assign(bytes, bytes + n * DM_CHAN_RECORD_SIZE);
  }
  return st;
}

// Copies each saved array back over the kind's arrays. An empty records vector copies nothing, so
// the records are left as they are, and the two scalar fields are restored last.
void World::restore_judging(const JudgingState& st) {
  KindState& k = ai();
  std::copy(st.status.begin(), st.status.end(), k.status);
  std::copy(st.published_status.begin(), st.published_status.end(), k.published_status);
  std::copy(st.last_reported.begin(), st.last_reported.end(), k.last_reported);
  std::copy(st.unsettled.begin(), st.unsettled.end(), k.unsettled.get());
  std::copy(st.values.begin(), st.values.end(), k.values);
  std::copy(st.published_values.begin(), st.published_values.end(), k.published_values);
  std::copy(st.events.begin(), st.events.end(), dm_TableData(dm_EventTable("AI")));
  std::copy(st.records.begin(), st.records.end(), reinterpret_cast<uint8_t*>(k.records));
  k.unsettled_count = st.unsettled_count;
  k.off_settled = st.off_settled;
}

}  // namespace scantest
