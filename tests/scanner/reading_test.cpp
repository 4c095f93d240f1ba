// The reading cycle against the simulator: a working scanner on each
// interface, the slow-list rotation and the card's single trigger seen in
// the command log, the re-programming asked for by S63, and continuous
// scanning.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "dm/alarm_message.h"
#include "dm/driver_error.h"
#include "dm/tables.h"
#include "imp/module_type.h"
#include "imp_device.h"
#include "imp_fixture.h"
#include "imp_state.h"
#include "process.h"
#include "scan_pass.h"

namespace {

using scantest::ImpScanner;
using Seq = std::vector<std::string>;

class Reading : public ImpScanner {
 protected:
  // Addresses that received "TR" in the log (address 0: the broadcast).
  std::vector<int> triggered() {
    std::vector<int> out;
    for (const auto& l : log_lines()) {
      int snet, address;
      char cmd[64];
      if (sscanf(l.c_str(), "%d %d %63s", &snet, &address, cmd) == 3 && strcmp(cmd, "TR") == 0) out.push_back(address);
    }
    return out;
  }
  uint32_t raw(int g) {
    ValueDetail d;
    memcpy(&d, ai().paths.get() + PATH_DESCRIPTOR_SIZE * g, sizeof d);
    uint32_t u;
    memcpy(&u, &d.value, 4);
    EXPECT_EQ(d.kind, 4u) << g;
    return u;
  }
};

class EachInterface : public Reading, public ::testing::WithParamInterface<int> {};

TEST_P(EachInterface, LoadsProgramsAndReadsEveryModule) {
  start_sim(linktest::plant_with(R"([
      {"address":1,"type":"35951A","channels":{"1":2.5,"2":{"signal":"error","code":131}}},
      {"address":3,"type":"35952A","channels":{"1":{"signal":"digital","pattern":"1","period_s":0}}},
      {"address":4,"type":"35951C","channels":{"2":-7.25}}])"));
  use_interface(GetParam());
  module(1, IMP_CODE_35951A);
  module(3, IMP_CODE_35952A, true);
  module(4, IMP_CODE_35951C);
  channel(1, 1, DM_CHAN_AI, 100);
  channel(1, 2, DM_CHAN_AI, 100);
  digital(3, 1, DM_CHAN_DI, 700);
  channel(4, 2, DM_CHAN_AI, 100).a.Flags |= DM_AF_SCALING_ENABLE;
  records_[61].a.Gain = 2.0f;
  records_[61].a.Offset = 1.0f;
  ASSERT_TRUE(load_and_open());
  ASSERT_EQ(configure(), 0) << errno;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(read_cycle(), 0) << errno;
    EXPECT_EQ(ai().values[0], 2.5f);
    EXPECT_EQ(ai().status[0] & 0x20u, 0u);
    EXPECT_EQ(ai().status[1] & 0x20u, 0x20u);
    EXPECT_EQ(raw(1), 0xFF830000u);
    EXPECT_EQ(ai().status[40] & 0x81u, 0x01u);
    EXPECT_EQ(ai().values[61], -13.5f);
  }
  // Untouched channels keep the descriptor of "not read yet".
  uint16_t first;
  memcpy(&first, ai().paths.get() + PATH_DESCRIPTOR_SIZE * 200, 2);
  EXPECT_EQ(first, PATH_DESCRIPTOR_UNSET);
}

// A module of the configuration that is not on the line: the failed pass
// is reported with the code of the failure that caused it, never -0000.
TEST_P(EachInterface, AbsentModuleFailsThePassWithItsCode) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":2.5}},
                                     {"address":2,"type":"35951A"}])"));
  use_interface(GetParam());
  module(1, IMP_CODE_35951A);
  module(2, IMP_CODE_35951A);
  channel(1, 1, DM_CHAN_AI, 100);
  channel(2, 1, DM_CHAN_AI, 100);
  ASSERT_TRUE(load_and_open());
  ASSERT_EQ(configure(), 0) << errno;
  ASSERT_EQ(control("fault 0 2 absent"), "OK\n");
  errno = 0;
  int result = 0;
  for (int pass = 0; pass < 3 && result != -1; ++pass) result = scan_device(*s_, 0);
  ASSERT_EQ(result, -1);
  const int cause = errno;
  EXPECT_NE(cause, 0) << "a failed pass without its cause";
  report_failure("CAN'T SCAN DEVICE -%04d");
  EXPECT_STRNE(dm_CurrentDriverError(), "CAN'T SCAN DEVICE -0000");
  EXPECT_EQ(std::string(dm_CurrentDriverError()).rfind("CAN'T SCAN DEVICE -", 0), 0u) << dm_CurrentDriverError();
}

INSTANTIATE_TEST_SUITE_P(Interfaces, EachInterface, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(info.param == 0   ? "Usb"
                                                                   : info.param == 1 ? "Card"
                                                                                     : "Ethernet"); });

TEST_F(Reading, EveryReadReachesThePublishedDescriptors) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":2.5}}])"));
  module(1, IMP_CODE_35951A);
  channel(1, 1, DM_CHAN_AI, 100);
  ASSERT_TRUE(load_and_open());
  ASSERT_EQ(configure(), 0) << errno;
  const uint8_t* published = ai().published_paths;
  uint32_t previous_time = 0;
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_EQ(scan_device(*s_, pass == 0 ? 1 : 0), 0) << errno;
    EXPECT_EQ(memcmp(published, ai().paths.get(), PATH_DESCRIPTOR_SIZE), 0) << pass;
    ValueDetail d;
    memcpy(&d, published, sizeof d);
    EXPECT_EQ(d.kind, 4u);
    EXPECT_EQ(d.value, 2.5f);
    EXPECT_NE(d.filetime_low, previous_time) << "pass " << pass << " published the read of an earlier pass";
    previous_time = d.filetime_low;
    uint16_t unread;
    memcpy(&unread, published + PATH_DESCRIPTOR_SIZE * 200, 2);
    EXPECT_EQ(unread, PATH_DESCRIPTOR_UNSET);
  }
}

// A 35952B with every input off answers 32 zero readings: 128 bytes that
// are all escaped on a USB line, the largest reply there is.
TEST_F(Reading, A35952BWithEveryInputOffReadsOverUsb) {
  std::string off;
  for (int ch = 1; ch <= 32; ++ch) off += (ch > 1 ? "," : "") + std::string("\"") + std::to_string(ch) + "\":0";
  start_sim(linktest::plant_with(R"([{"address":3,"type":"35952B","channels":{)" + off + "}}]"));
  use_interface(0);
  module(3, IMP_CODE_35952B, true);
  digital(3, 1, DM_CHAN_DI, 700);
  digital(3, 20, DM_CHAN_DI, 700);
  ASSERT_TRUE(load_and_open());
  ASSERT_EQ(configure(), 0) << errno;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(read_cycle(), 0) << errno << " " << dm_CurrentDriverError();
    for (int g : {40, 59}) EXPECT_EQ(ai().status[g] & (DM_ST_INVALID | DM_ST_SIGCHANGE), 0u) << g;
  }
  EXPECT_STREQ(dm_CurrentDriverError(), "");
}

TEST_F(Reading, SlowListRotatesAcrossPasses) {
  std::string modules = "[";
  for (int a = 1; a <= 8; ++a) modules += (a > 1 ? "," : "") + std::string(R"({"address":)") + std::to_string(a) + R"(,"type":"35951A"})";
  start_sim(linktest::plant_with(modules + "]"));
  for (int a = 1; a <= 8; ++a) {
    module(a, IMP_CODE_35951A, a == 8);
    channel(a, 1, DM_CHAN_AI, 100);
  }
  ASSERT_TRUE(load_and_open());
  using P = std::vector<std::vector<int>>;
  struct {
    int slow_imps;
    int slow_period;
    P expected;
  } cases[] = {
      {7, 3000, P{{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 8}, {4, 5, 6, 8}, {7, 1, 2, 8}}},
      {2, 10000, P{{1, 2, 8}, {8}, {8}, {8}, {8}, {1, 8}, {8}, {8}, {8}, {8}, {2, 8}}},
      {3, 1000, P{{1, 2, 3, 8}, {1, 2, 3, 8}}},
  };
  for (const auto& c : cases) {
    acq().settings.FastScanRate = 1000;
    acq().settings.SlowScanRate = c.slow_period;
    for (int a = 1; a <= 7; ++a) ai().records[(a - 1) * 20].a.Flags = a <= c.slow_imps ? uint32_t{DM_AF_ENABLE} : 0u;
    ASSERT_EQ(configure(), 0) << errno;
    for (size_t p = 0; p < c.expected.size(); ++p) {
      clear_log();
      ASSERT_EQ(read_cycle(), 0) << errno;
      EXPECT_EQ(triggered(), c.expected[p]) << c.slow_imps << " slow, pass " << p;
    }
  }
}

TEST_F(Reading, CardWithoutFastListTriggersAllAtOnce) {
  start_sim(linktest::plant_with(R"([{"address":2,"type":"35951A","channels":{"1":1.5}},
                                     {"address":5,"type":"35951A","channels":{"1":3.5}}])"));
  use_interface(1);
  settings_.FastScanRate = 1000;
  settings_.SlowScanRate = 3000;
  module(2, IMP_CODE_35951A);
  module(5, IMP_CODE_35951A);
  channel(2, 1, DM_CHAN_AI, 100);
  channel(5, 1, DM_CHAN_AI, 100);
  ASSERT_TRUE(load_and_open());
  ASSERT_EQ(configure(), 0) << errno;
  // The passes keep the configured period; every slow IMP is read each pass.
  EXPECT_EQ(reinterpret_cast<const ImpDeviceSettings*>(s_->device->Settings)->FastScanRate, 1000);
  EXPECT_EQ(acq().settings.FastScanRate, 3000);
  for (int pass = 0; pass < 2; ++pass) {
    clear_log();
    sink_.lines.clear();
    ai().values[20] = ai().values[80] = 0.0f;
    ASSERT_EQ(read_cycle(), 0) << errno;
    // One "TR" to address 0 reaches every module.
    std::vector<std::string> sent;
    for (const auto& l : sink_.lines)
      if (l.find("TR") != std::string::npos) sent.push_back(l);
    EXPECT_EQ(sent, std::vector<std::string>{"00 TR\r\n"});
    EXPECT_EQ(triggered(), (std::vector<int>{2, 5}));
    EXPECT_EQ(ai().values[20], 1.5f);
    EXPECT_EQ(ai().values[80], 3.5f);
  }
}

// A module silent at programming is asked for its status in a pass and
// its answer is taken in the next. One that fits the scan lists made
// without it is programmed by itself there and read in the pass after; the
// first fast module of a device whose modules were all slow changes the
// schedules as a whole (a reconfigure); one of another type is left out,
// as at programming. Address 1 (slow) is read all along and never
// programmed again.
TEST_F(Reading, SilentModuleThatAnswersAgain) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":1.0}},
                                     {"address":2,"type":"35951A","channels":{"1":2.0}},
                                     {"address":3,"type":"35951A","channels":{"1":3.0}},
                                     {"address":4,"type":"35951C","channels":{"1":4.0}}])"));
  for (int a = 1; a <= 4; ++a) channel(a, 1, DM_CHAN_AI, 100);
  ASSERT_TRUE(load_and_open());
  struct {
    const char* name;
    int address;
    bool fast;
    bool programmed;  // by itself, and read in the third pass
    bool reconfigure;
  } cases[] = {
      {"slow, as configured", 2, false, true, false},
      {"the first fast module", 3, true, false, true},
      {"another type answers", 4, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(std::begin(acq().settings.ModuleWord), std::end(acq().settings.ModuleWord), 0u);
    acq().settings.ModuleWord[0] = static_cast<uint32_t>(IMP_CODE_35951A) << 1;
    acq().settings.ModuleWord[c.address - 1] = (static_cast<uint32_t>(IMP_CODE_35951A) << 1) | (c.fast ? 1u : 0u);
    s_->reconfigure_requested = 0;
    control("fault 0 " + std::to_string(c.address) + " absent");
    ASSERT_EQ(configure(), 0) << errno;
    int first = 0;
    ASSERT_EQ(silent_modules(&first), 1);
    EXPECT_EQ(first, c.address);
    control("fault 0 " + std::to_string(c.address) + " present");
    clear_log();
    ASSERT_EQ(read_cycle(), 0) << errno;  // asks
    ASSERT_EQ(read_cycle(), 0) << errno;  // takes the answer
    const std::vector<std::string> asked = commands(c.address);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "AR"), c.programmed ? 1 : 0);
    clear_log();
    ai().values[(c.address - 1) * 20] = 0.0f;
    ASSERT_EQ(read_cycle(), 0) << errno;
    const std::vector<int> read = triggered();
    EXPECT_EQ(std::count(read.begin(), read.end(), c.address), c.programmed ? 1 : 0);
    if (c.programmed) {
      EXPECT_EQ(ai().values[(c.address - 1) * 20], static_cast<float>(c.address));
    }
    EXPECT_EQ(std::count(read.begin(), read.end(), 1), 1);
    EXPECT_EQ(s_->reconfigure_requested != 0, c.reconfigure);
    EXPECT_EQ(silent_modules(&first), c.reconfigure ? 1 : 0);
    // Address 1 went on being read, never programmed again.
    for (const auto& cmd : commands(1)) EXPECT_EQ(cmd, "TR");
  }
}

TEST_F(Reading, S63OnTriggerReprogramsTheModule) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":2.0}}])"));
  module(1, IMP_CODE_35951A);
  channel(1, 1, DM_CHAN_AI, 100);
  ASSERT_TRUE(load_and_open());
  ASSERT_EQ(configure(), 0) << errno;
  control("fault 0 1 s63");
  clear_log();
  ASSERT_EQ(read_cycle(), 0) << errno;
  // The refused trigger, the programming again, the second trigger.
  EXPECT_EQ(commands(1), (Seq{"TR", "RE", "UN0", "FR0", "TC0", "AM", "CH01MO100", "AR", "TR"}));
  EXPECT_EQ(ai().values[0], 2.0f);
  // The scan lists are left as they were.
  EXPECT_EQ(imp_state().slow_count, 1);
}

TEST_F(Reading, FailedFirstPassAfterProgrammingIsReportedAndTheAttemptRepeated) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":2.5}}])"));
  use_interface(1);
  module(1, IMP_CODE_35951A, true);
  channel(1, 1, DM_CHAN_AI, 100);
  ASSERT_TRUE(load_and_open());
  // The results of the first trigger after the programming never come.
  ASSERT_EQ(control("fault 0 1 afterprogram noreply 1"), "OK\n");
  clear_log();
  std::string reported;
  std::thread init([&] { initialise_device(*s_, 0); });
  ksptest::eventually([&] {
    const std::string e = dm_CurrentDriverError();
    if (e.rfind("CAN'T SCAN DEVICE -", 0) == 0) reported = e;
    return !reported.empty();
  }, 30000);
  init.join();
  EXPECT_FALSE(reported.empty()) << "the failed first pass is reported";
  // The attempt was made again: programmed twice, and its first pass
  // published the reading.
  const Seq sent = commands(1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "AR"), 2);
  EXPECT_EQ(ai().published_status[0] & 0x20u, 0u);
  EXPECT_EQ(ai().published_values[0], 2.5f);
  EXPECT_EQ(reinterpret_cast<ValueTableData*>(dm_TableData(ai().value_table))->DriverStatus, 0);
  EXPECT_STREQ(dm_CurrentDriverError(), "");
}

// The first pass after a start finds a faulty channel: its error is the
// device's error text afterwards, not cleared by the start's end.
TEST_F(Reading, StartKeepsTheChannelErrorItsFirstPassFound) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":{"signal":"error","code":134}}}])"));
  use_interface(1);
  module(1, IMP_CODE_35951A, true);
  channel(1, 1, DM_CHAN_AI, 100);
  ASSERT_TRUE(load_and_open());
  // An earlier run of this process reported its error a moment ago: the
  // ten-second spacing of reports does not hold back the start's.
  acquisition(*s_).message_reported_at = static_cast<int64_t>(time(nullptr));
  EXPECT_EQ(initialise_device(*s_, 0), 1);
  EXPECT_NE(std::string(dm_CurrentDriverError()).find("1 - Open circuit"), std::string::npos)
      << dm_CurrentDriverError();
}

TEST_F(Reading, ContinuousScanningReadsModulesAtTheirIntervals) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":2.0}},
                                     {"address":3,"type":"35952B"},
                                     {"address":6,"type":"35951D"}])"));
  use_interface(2);
  settings_.ContinuousScanning = 1;
  settings_.FastScanRate = 200;
  settings_.SlowScanRate = 400;
  settings_.ContinuousInterval[2] = 100;
  module(1, IMP_CODE_35951A);
  module(3, IMP_CODE_35952B, true);
  module(6, IMP_CODE_35951D);
  channel(1, 1, DM_CHAN_AI, 100);
  digital(3, 1, DM_CHAN_DI, 700);
  digital(6, 1, DM_CHAN_DI, 700);
  ASSERT_TRUE(load_and_open());
  ASSERT_EQ(configure(), 0) << errno;
  auto has = [](const Seq& seq, const char* c) { return std::find(seq.begin(), seq.end(), c) != seq.end(); };
  EXPECT_TRUE(has(commands(1), "CO"));
  EXPECT_TRUE(has(commands(3), "CO"));
  EXPECT_FALSE(has(commands(6), "CO"));  // the 35951D is triggered by every read instead
  const ImpState& st = imp_state();
  EXPECT_EQ(st.continuous[0].interval, 400u);
  EXPECT_EQ(st.continuous[2].interval, 100u);
  EXPECT_EQ(st.continuous[5].interval, 400u);
  EXPECT_EQ(st.continuous[3].address, 0);
  EXPECT_EQ(st.fastest_interval, 100u);
  EXPECT_EQ(reinterpret_cast<const ImpDeviceSettings*>(s_->device->Settings)->FastScanRate, 10);
  EXPECT_EQ(acq().settings.FastScanRate, 200);
  // Nothing is due before the first interval after the start.
  const uint64_t start = st.continuous[0].last_read;
  EXPECT_EQ(st.continuous[2].last_read, start);
  EXPECT_EQ(read_cycle(), 2);
  // Await the passes: address 3 is due every 100 ms, 1 and 6 every 400 ms.
  // A cycle reads exactly the modules due at its own time (the reading
  // time it stamps on them): each read is checked against that rule, not
  // against the wall clock, which a loaded machine stretches.
  std::vector<std::set<int>> reads;
  while (st.continuous[0].last_read == start && reads.size() < 400) {
    timespec t{0, 5000000};
    nanosleep(&t, nullptr);
    clear_log();
    const int slots[3] = {0, 2, 5}, addresses[3] = {1, 3, 6};
    uint64_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = st.continuous[slots[i]].last_read;
    int result = read_cycle();
    ASSERT_NE(result, -1) << errno;
    if (result == 2) continue;
    std::set<int> read;
    uint64_t now = 0;
    for (int i = 0; i < 3; ++i)
      if (st.continuous[slots[i]].last_read != before[i]) {
        read.insert(addresses[i]);
        now = st.continuous[slots[i]].last_read;
      }
    ASSERT_FALSE(read.empty());
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(read.count(addresses[i]) == 1, now >= before[i] + st.continuous[slots[i]].interval)
          << "address " << addresses[i] << " at " << now;
    if (read.count(6)) {
      EXPECT_EQ(triggered(), std::vector<int>{6});
    }
    reads.push_back(read);
  }
  ASSERT_GE(reads.size(), 2u);
  for (size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ(reads[i], std::set<int>{3}) << i;
  EXPECT_TRUE(reads.back().count(1) && reads.back().count(6));
  EXPECT_EQ(ai().values[0], 2.0f);
  EXPECT_EQ(st.continuous[0].last_read % 20, 0u);
  EXPECT_GE(st.continuous[0].last_read, start + 400);
}

TEST_F(Reading, LoopResistancesAreReadInRotation) {
  start_sim(linktest::plant_with(R"([{"address":9,"type":"35951H/1J","loop_resistance":12.5}])"));
  settings_.FastScanRate = 1000;
  settings_.SlowScanRate = 1000;
  settings_.LoopResistanceScanRate = 2000;
  module(9, IMP_CODE_35951HJ, true);
  for (int ch : {2, 5, 7}) channel(9, ch, DM_CHAN_AI, 320, IMP_MODE_LOOP_RESISTANCE);
  channel(9, 8, DM_CHAN_AI, 100, IMP_MODE_LOOP_RESISTANCE);  // not a thermocouple: not measured
  ASSERT_TRUE(load_and_open());
  ASSERT_EQ(configure(), 0) << errno;
  EXPECT_EQ(imp_state().loop_resistance_count, 3);
  // r = 2: two channels per pass after a first pass that reads all three.
  std::vector<Seq> expected = {{"CH02LR", "CH05LR", "CH07LR"}, {"CH02LR", "CH05LR"}, {"CH07LR", "CH02LR"}};
  for (const auto& e : expected) {
    clear_log();
    ASSERT_EQ(read_cycle(), 0) << errno;
    Seq got;
    for (const auto& c : commands(9))
      if (c.size() == 6 && c.compare(4, 2, "LR") == 0) got.push_back(c);
    EXPECT_EQ(got, e);
  }
}

TEST_F(Reading, ContinuousPassOverItsBudgetReportsTheMissedScan) {
  // Twelve IMPs due together on a 20 ms interval, over a USB line paced at
  // 230400 baud: reading them all takes longer than 20 + 20 ms.
  std::string modules = "[";
  for (int a = 1; a <= 12; ++a)
    modules += (a > 1 ? "," : "") + std::string(R"({"address":)") + std::to_string(a) + R"(,"type":"35951A"})";
  start_sim(linktest::plant_with(modules + "]"), {"--pace"});
  settings_.ContinuousScanning = 1;
  settings_.FastScanRate = settings_.SlowScanRate = 20;
  for (int a = 1; a <= 12; ++a) {
    module(a, IMP_CODE_35951A);
    channel(a, 1, DM_CHAN_AI, 100);
  }
  ASSERT_TRUE(load_and_open());
  ASSERT_EQ(configure(), 0) << errno;
  int result = 2;
  for (int i = 0; i < 400 && result == 2; ++i) {
    timespec t{0, 5000000};
    nanosleep(&t, nullptr);
    result = read_cycle();
  }
  ASSERT_EQ(result, 0) << errno;
  std::string text = acq().scan_status_text;
  EXPECT_EQ(text.compare(0, 18, "Missed Scan on Imp"), 0) << text;
  EXPECT_EQ(text.substr(text.size() - 3), " 12") << text;  // the last of the sorted list
  // The IMPs left out are still due and come first in the next pass.
  const ImpState& st = imp_state();
  int unread = 0;
  for (int i = 0; i < 12; ++i) unread += st.continuous[i].last_read < st.continuous[0].last_read;
  EXPECT_GT(unread, 0);
  EXPECT_EQ(st.continuous[11].last_read < st.continuous[0].last_read, true);
}

}  // namespace
