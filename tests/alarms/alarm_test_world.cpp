/*
 * Sets up the alarm tests' tables and bound mailslots, then gives each test typed access, by
 * 1-based channel, to channel records, status and value words, event bitmaps and logger records.
 * Every accessor looks its table up by prefix, so SetUp must have created the AO, DO, PL, DT and
 * UN tables and the logger table before any of them is used. The receiving helpers read one
 * waiting datagram without blocking and turn alarm messages and 4-byte signal codes into values
 * the tests compare.
 */
#include "alarm_test_world.h"

#include <string>

#include "ksp/table_builder.h"

namespace alarmtest {

void World::SetUp() {
  Sandbox::SetUp();
  // AO and DO get alarm processing (kind 0), PL does not (kind 1), DT asks
  // for the detail entries; UN has no owner.
  ASSERT_NE(ksp::create_processor_table({{"ALARM", "Alarms", "", 0, 1, 0, 0},
                                         {"DERIVED", "Derived values", "", 0, 1, 0, 0},
                                         {"CALC", "Outputs", "AO", 0, 1, 0, kOwnerPid},
                                         {"DIGI", "Digital outputs", "DO", 0, 1, 0, kOwnerPid},
                                         {"PLAIN", "No alarms", "PL", 1, 1, 0, kOwnerPid},
                                         {"DETAIL", "Detail", "DT", 0, 1, 1, 0}}),
            nullptr);
  // AO (16 analog) and DO (16 digital) get three event bitmaps, one derived and two loggers; the
  // others get one. A failed ASSERT leaves SetUp, naming the prefix.
  for (const ksp::ChannelTableSpec& spec : {ksp::ChannelTableSpec{"AO", 16, 8, 3}, ksp::ChannelTableSpec{"DO", 16, 4, 3},
                                            ksp::ChannelTableSpec{"PL", 8, 8, 1}, ksp::ChannelTableSpec{"DT", 8, 8, 1},
                                            ksp::ChannelTableSpec{"UN", 8, 8, 1}})
    ASSERT_EQ(ksp::create_channel_tables(spec), 0) << spec.prefix;
  // Logger records start empty, so both are set active with the fake pids whose mailslots are
  // bound below.
  ASSERT_NE(ksp::create_logger_table(2), nullptr);
  logger(1)->Active = 1;
  logger(1)->ProcessId = kLogger1Pid;
  logger(2)->Active = 1;
  logger(2)->ProcessId = kLogger2Pid;
  // Alarm messages arrive on "xalarms", derived notices on "derived", signals on dm_<pid>.slt.
  alarms_.emplace("xalarms");
  derived_.emplace("derived");
  owner_.emplace("dm_" + std::to_string(kOwnerPid) + ".slt");
  logger1_.emplace("dm_" + std::to_string(kLogger1Pid) + ".slt");
  logger2_.emplace("dm_" + std::to_string(kLogger2Pid) + ".slt");
  subscriber_.emplace("dm_" + std::to_string(kSubscriberPid) + ".slt");
  // Any mailslot that could not be bound stops SetUp.
  for (auto* r : {&alarms_, &derived_, &owner_, &logger1_, &logger2_, &subscriber_}) ASSERT_TRUE((*r)->ok());
}

ChanRecord& World::record(const char* prefix, int channel) {
  // Channel 1 is at offset 0; records lie DM_CHAN_RECORD_SIZE apart, the size the conf table was
  // built with.
  return *reinterpret_cast<ChanRecord*>(dm_TableData(dm_ConfTable(prefix)) +
                                        DM_CHAN_RECORD_SIZE * static_cast<size_t>(channel - 1));
}

ChanRecordAnalog& World::analog_output(const char* prefix, int channel, uint32_t flags) {
  // Only Type and Flags are set; limits and other fields keep their contents until the test writes
  // them.
  ChanRecordAnalog& r = record(prefix, channel).a;
  r.Type = DM_CHAN_AO;
  r.Flags = flags;
  return r;
}

ChanRecordDigital& World::digital_output(const char* prefix, int channel, uint32_t flags) {
  ChanRecordDigital& r = record(prefix, channel).d;
  r.Type = DM_CHAN_DO;
  r.Flags = flags;
  return r;
}

uint32_t World::status(const char* prefix, int channel) {
  uint32_t s;
  // Status words are the first words after ValueTableData: channel 3 is at +8.
  memcpy(&s, dm_TableData(dm_ValueTable(prefix)) + sizeof(ValueTableData) + 4 * static_cast<size_t>(channel - 1), 4);
  return s;
}

void World::set_status(const char* prefix, int channel, uint32_t s) {
  memcpy(dm_TableData(dm_ValueTable(prefix)) + sizeof(ValueTableData) + 4 * static_cast<size_t>(channel - 1), &s, 4);
}

float World::value(const char* prefix, int channel) {
  const auto* v = reinterpret_cast<const ValueTableData*>(dm_TableData(dm_ValueTable(prefix)));
  float f;
  // Values follow all the status words: with 16 channels, channel 2 is at sizeof(ValueTableData) +
  // 64 + 4.
  memcpy(&f, dm_TableData(dm_ValueTable(prefix)) + sizeof(ValueTableData) + 4u * v->Channels + 4 * (channel - 1), 4);
  return f;
}

void World::set_value(const char* prefix, int channel, float f) {
  const auto* v = reinterpret_cast<const ValueTableData*>(dm_TableData(dm_ValueTable(prefix)));
  memcpy(dm_TableData(dm_ValueTable(prefix)) + sizeof(ValueTableData) + 4u * v->Channels + 4 * (channel - 1), &f, 4);
}

void World::mark(const char* prefix, int k, int channel) {
  const auto* v = reinterpret_cast<const ValueTableData*>(dm_TableData(dm_ValueTable(prefix)));
  // Bytes per bitmap, Channels/8 as the builder used; bitmap k starts at k·b.
  size_t b = v->Channels / 8u;
  int i = channel - 1;
  // Bits run from the high bit: channel 9 (i = 8) is byte 1, mask 0x80; channel 3 is byte 0, mask
  // 0x20.
  dm_TableData(dm_EventTable(prefix))[static_cast<size_t>(k) * b + static_cast<size_t>(i / 8)] |=
      static_cast<uint8_t>(0x80u >> (i % 8));
}

LoggerRecord* World::logger(int k) {
  // Logger 1 sits right after the 4-byte count.
  return reinterpret_cast<LoggerRecord*>(dm_TableData(dm_OpenSharedTable("dm_loggers")) + 4 +
                                         sizeof(LoggerRecord) * static_cast<size_t>(k - 1));
}

std::vector<uint8_t> World::snapshot(const char* prefix) {
  void* t = dm_ValueTable(prefix);
  const auto* h = static_cast<const TableHeader*>(t);
  // Only the data area, not the header, so comparisons ignore header changes.
  return std::vector<uint8_t>(dm_TableData(t), dm_TableData(t) + h->data_size);
}

Message World::next_alarm() {
  std::vector<uint8_t> raw = alarms_->next();
  // EXPECT rather than ASSERT, so the helper can still return an empty Message.
  EXPECT_FALSE(raw.empty()) << "no alarm message";
  if (raw.empty()) return {};
  return decode(raw);
}

int32_t World::next_code(Receiver& r) {
  std::vector<uint8_t> raw = r.next();
  EXPECT_EQ(raw.size(), 4u) << "no signal";
  if (raw.size() != 4) return 0;
  // Signal codes arrive as 4 little-endian bytes.
  return static_cast<int32_t>(little_endian(raw, 0, 4));
}

}  // namespace alarmtest
