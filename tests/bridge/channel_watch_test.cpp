// What a look at the channel tables finds: exactly the channels whose
// status word, value or configuration changed since the last look, on a
// device whose tables change apart; its alarm counts and newest reading
// time, also when the rows stay the same between looks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channel_watch.h"
#include "dm/alarm_message.h"
#include "dm/chanrecord.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"
#include "test_env.h"

namespace {

constexpr int kAnalog = 45;  // three IMP addresses of 20, the last in part
constexpr int kDigital = 6;

class Watch : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_NE(ksp::create_device_table({{"IMP", "Plant", 1, "IMP_1", {"AI", "DI", "", "", ""}, ""}}), nullptr);
    ASSERT_NE(ksp::create_error_table(4), nullptr);
    ASSERT_EQ(ksp::create_channel_tables({"AI", kAnalog, 8}), 0);
    ASSERT_EQ(ksp::create_channel_tables({"DI", kDigital, 4}), 0);
    for (int i = 0; i < kAnalog; ++i) configure("AI", i, DM_CHAN_AI, "T");
    for (int i = 0; i < kDigital; ++i) configure("DI", i, DM_CHAN_DI, "T");
    std::string error;
    ASSERT_EQ(watch_.attach(getpid(), &error), 0) << error;
    ASSERT_EQ(watch_.collect(true).size(), static_cast<size_t>(kAnalog + kDigital));
    ASSERT_TRUE(watch_.collect(false).empty());
  }
  void TearDown() override {
    watch_.detach();
    Sandbox::TearDown();
  }

  // Channel i's (0-based) record, enabled, and a new configuration stamp.
  void configure(const char* prefix, int i, int type, const char* tag) {
    ChanRecord r;
    memset(&r, 0, sizeof r);
    memcpy(r.a.Tag1, tag, strlen(tag));
    r.a.Type = static_cast<uint8_t>(type);
    r.a.Flags = DM_AF_ENABLE;
    void* conf = dm_ConfTable(prefix);
    dm_LockTable(conf);
    memcpy(dm_TableData(conf) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(i), &r, sizeof r);
    dm_UnlockTable(conf);
    with_rows(prefix, [&](ValueTableData* head, uint8_t*) { head->ConfigTime.seconds = ++stamp_; });
  }
  template <typename F>
  void with_rows(const char* prefix, F f) {
    void* values = dm_ValueTable(prefix);
    dm_LockTable(values);
    auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(values));
    f(head, dm_TableData(values) + sizeof(ValueTableData));
    dm_UnlockTable(values);
  }
  void set_status(const char* prefix, int i, uint32_t status) {
    with_rows(prefix, [&](ValueTableData*, uint8_t* rows) { memcpy(rows + 4 * i, &status, 4); });
  }
  void set_value(int i, float value) {
    with_rows("AI", [&](ValueTableData*, uint8_t* rows) { memcpy(rows + 4 * kAnalog + 4 * i, &value, 4); });
  }
  // A reading's detail entry as the scanner writes it: kind 4 and its time.
  void set_time(int i, uint64_t filetime) {
    with_rows("AI", [&](ValueTableData*, uint8_t* rows) {
      ValueDetail d;
      memset(&d, 0, sizeof d);
      d.kind = 4;
      d.filetime_low = static_cast<uint32_t>(filetime);
      d.filetime_high = static_cast<uint32_t>(filetime >> 32);
      memcpy(rows + 8 * kAnalog + DM_VALUE_DETAIL_SIZE * static_cast<size_t>(i), &d, sizeof d);
    });
  }
  std::set<std::string> changed() {
    std::set<std::string> ids;
    for (const bridge::ChannelReading& r : watch_.collect(false)) ids.insert(r.id());
    return ids;
  }

  bridge::ChannelWatch watch_;
  int stamp_ = 100;
};

TEST_F(Watch, EachLookFindsExactlyWhatChangedSinceTheLast) {
  using Ids = std::set<std::string>;
  struct Step {
    const char* what;
    std::function<void()> change;
    Ids expected;
  };
  const std::vector<Step> steps = {
      {"a value", [this] { set_value(3, 1.5f); }, {"AI4"}},
      {"the value back as it was", [this] { set_value(3, 0.0f); }, {"AI4"}},
      {"nothing", [] {}, {}},
      {"a value there and back before the look", [this] { set_value(3, 2.0f), set_value(3, 0.0f); }, {}},
      {"a status word only", [this] { set_status("AI", 44, DM_ST_WARNING); }, {"AI45"}},
      {"a digital state in the other table only", [this] { set_status("DI", 1, 1); }, {"DI2"}},
      {"both tables", [this] { set_status("DI", 1, 0), set_value(0, 7.0f); }, {"DI2", "AI1"}},
      {"the configuration, rows unchanged", [this] { configure("AI", 9, DM_CHAN_AI, "RENAMED"); }, {"AI10"}},
      {"a new configuration stamp with the same records", [this] { configure("AI", 9, DM_CHAN_AI, "RENAMED"); },
       {}},
      {"a value that is not a number (its bits change)",
       [this] { set_value(5, __builtin_nanf("")); }, {"AI6"}},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_EQ(changed(), s.expected) << s.what;
  }
  EXPECT_EQ(watch_.info("AI", 10)->tag(), "RENAMED");
}

TEST_F(Watch, AlarmCountsStandWhileTheRowsDoNotChange) {
  set_status("AI", 2, DM_ST_ALARM);
  set_status("AI", 30, DM_ST_ALARM | DM_ST_WARNING);
  EXPECT_EQ(changed(), (std::set<std::string>{"AI3", "AI31"}));
  EXPECT_EQ(watch_.active_alarms(0), 2);
  EXPECT_EQ(watch_.active_warnings(0), 1);
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(watch_.active_alarms(0), 2) << "a look that found nothing new keeps the counts";
  EXPECT_EQ(watch_.active_warnings(0), 1);
  set_status("AI", 2, 0);
  EXPECT_EQ(changed(), std::set<std::string>{"AI3"});
  EXPECT_EQ(watch_.active_alarms(0), 1);
}

TEST_F(Watch, TheNewestReadingMovesOnAlsoWhenTheRowsStayTheSame) {
  EXPECT_EQ(watch_.newest_reading(0), 0u);
  // A pass reads every IMP: all channels of an address carry its read's time.
  const uint64_t t0 = 133000000000000000ull;
  for (int i = 0; i < kAnalog; ++i) set_time(i, t0 + static_cast<uint64_t>(i / 20));
  set_value(0, 1.0f);
  EXPECT_EQ(changed(), std::set<std::string>{"AI1"});
  EXPECT_EQ(watch_.newest_reading(0), t0 + 2);
  // A quiet pass that reads only the second address: same rows, newer time.
  for (int i = 20; i < 40; ++i) set_time(i, t0 + 1000);
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(watch_.newest_reading(0), t0 + 1000);
  // And one that reads only the partly used last address.
  for (int i = 40; i < kAnalog; ++i) set_time(i, t0 + 2000);
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(watch_.newest_reading(0), t0 + 2000);
  // The reading that goes out carries its own time.
  set_value(41, 3.0f);
  const std::vector<bridge::ChannelReading> out = watch_.collect(false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].filetime, t0 + 2000);
}

}  // namespace
