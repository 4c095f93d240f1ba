// The channel watch carries each analog channel's enabled alarm and
// warning limits (the trend's limit lines), and a reconfiguration that
// changes only a limit brings the channel out again with its new limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "channel_watch.h"
#include "dm/chanrecord.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"
#include "test_env.h"

namespace {

class ChannelLimits : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_NE(ksp::create_device_table({{"IMP", "Plant", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
    ASSERT_NE(ksp::create_error_table(4), nullptr);
    ASSERT_EQ(ksp::create_channel_tables({"AI", 2, 8}), 0);
  }
  // Writes channel `i`'s record and marks the configuration as new.
  void configure(int i, uint32_t flags, float high_alarm, float low_alarm, float high_warning, float low_warning) {
    ChanRecord r;
    memset(&r, 0, sizeof r);
    memcpy(r.a.Tag1, "SUPPLY", 6);
    r.a.Type = DM_CHAN_AI;
    r.a.Flags = DM_AF_ENABLE | flags;
    r.a.HighAlarmLimit = high_alarm;
    r.a.LowAlarmLimit = low_alarm;
    r.a.HighWarningLimit = high_warning;
    r.a.LowWarningLimit = low_warning;
    void* conf = dm_ConfTable("AI");
    dm_LockTable(conf);
    memcpy(dm_TableData(conf) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(i), &r, sizeof r);
    dm_UnlockTable(conf);
    void* values = dm_ValueTable("AI");
    dm_LockTable(values);
    auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(values));
    head->ConfigTime.seconds = ++stamp_;
    dm_UnlockTable(values);
  }
  int stamp_ = 100;
};

TEST_F(ChannelLimits, EnabledLimitsOnlyAndALimitChangeComesOut) {
  configure(0, DM_AF_HIGH_ALARM_ENABLE | DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE, 3.2f, 1.8f, 3.0f, 2.0f);
  configure(1, 0, 3.2f, 1.8f, 3.0f, 2.0f);  // limits written but none enabled
  bridge::ChannelWatch watch;
  std::string error;
  ASSERT_EQ(watch.attach(getpid(), &error), 0) << error;
  auto first = watch.collect(true);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].info().high_alarm, 3.2f);
  EXPECT_EQ(first[0].info().low_alarm, 1.8f);
  EXPECT_EQ(first[0].info().high_warning, 3.0f);
  EXPECT_TRUE(std::isnan(first[0].info().low_warning)) << "a limit not enabled is none";
  EXPECT_TRUE(std::isnan(first[1].info().high_alarm));
  EXPECT_TRUE(watch.collect(false).empty());
  // Only the high alarm limit moves: the channel comes out with it.
  configure(0, DM_AF_HIGH_ALARM_ENABLE | DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE, 3.4f, 1.8f, 3.0f, 2.0f);
  auto changed = watch.collect(false);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].channel, 1);
  EXPECT_EQ(changed[0].info().high_alarm, 3.4f);
  EXPECT_EQ(watch.info("AI", 1)->high_alarm, 3.4f);
  watch.detach();
}

}  // namespace
