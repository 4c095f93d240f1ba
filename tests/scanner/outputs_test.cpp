// Output writes against the simulator: analogue outputs grouped per IMP,
// digital output states joined into one line, requests kept when a write
// fails, and the software-watchdog refresh after each read.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "imp_fixture.h"
#include "imp_state.h"
#include "output_commands.h"
#include "scan_pass.h"

namespace {

using scantest::ImpScanner;
using Seq = std::vector<std::string>;

constexpr uint32_t kNotValid = 1u << 5;

// Address 1: a 35951D with a voltage output (channel 1) and a current
// output (channel 2); address 2: a 35952A whose 20 channels are digital
// outputs; address 3: a 35951H/1J with an input on the fast list and its
// channel 20 as a watchdog.
class Outputs : public ImpScanner {
 protected:
  void start(int watchdog_code = 840) {
    start_sim(linktest::plant_with(R"([{"address":1,"type":"35951D"},{"address":2,"type":"35952A"},
                                       {"address":3,"type":"35951H/1J","channels":{"1":1.0}}])"));
    module(1, IMP_CODE_35951D);
    module(2, IMP_CODE_35952A);
    module(3, IMP_CODE_35951HJ, true);
    channel(1, 1, DM_CHAN_AO, 1, IMP_MODE_OUTPUT_SET);
    channel(1, 2, DM_CHAN_AO, 2, IMP_MODE_OUTPUT_SET | imp_with_sub_range(0, 2));
    for (int ch = 1; ch <= 20; ++ch) imp_digital_hw(&digital(2, ch, DM_CHAN_DO, 800))->DigitalMode |= 1u;
    channel(3, 1, DM_CHAN_AI, 100);
    digital(3, 20, DM_CHAN_DI, watchdog_code);
    ASSERT_TRUE(load_and_open());
    ASSERT_EQ(configure(), 0) << errno;
    ASSERT_EQ(acq().ao_count, 2);
    ASSERT_EQ(acq().do_count, 40);
  }
  // The analogue outputs the simulated module holds ("output CH VALUE").
  std::string outputs(int address) {
    std::string out;
    std::string state = control("state 0 " + std::to_string(address));
    for (size_t at = state.find("output "); at != std::string::npos; at = state.find("output ", at + 1))
      out += state.substr(at, state.find('\n', at) - at) + ";";
    return out;
  }
  int mode(int address, int ch) {
    std::string state = control("state 0 " + std::to_string(address));
    std::string key = "mode " + std::to_string(ch) + " ";
    size_t at = state.find(key);
    return at == std::string::npos ? -2 : std::stoi(state.substr(at + key.size()));
  }
  int pass(int first) {
    clear_log();
    return scan_device(*s_, first);
  }
  static Seq split(const std::string& text) {
    Seq out;
    for (size_t from = 0, at; from <= text.size(); from = at + 1) {
      at = text.find(';', from);
      if (at == std::string::npos) at = text.size();
      out.push_back(text.substr(from, at - from));
    }
    return out;
  }
  // One digital line for channels from..20 of address 2 in the states given.
  static std::string line(int from, const std::string& states) {
    std::string out;
    for (int ch = from; ch <= 20; ++ch) {
      char one[24];
      snprintf(one, sizeof one, "CH%02dMO80%c", ch, states[static_cast<size_t>(ch - 1)]);
      out += (out.empty() ? "" : ";") + std::string(one);
    }
    return out;
  }
};

TEST_F(Outputs, AnalogueOutputsAreSentPerImpGroup) {
  start();
  ai().published_values[0] = 1.5f;
  ai().published_values[1] = 4.0f;
  ASSERT_EQ(pass(1), 0) << errno;
  EXPECT_EQ(commands(1), (Seq{"CH01VO", "CH02IO"}));
  EXPECT_EQ(outputs(1), "output 1 1.5;output 2 4;");

  struct {
    const char* what;
    int first;
    float v0, v1;
    Seq expected;
  } cases[] = {
      {"nothing changed", 0, 1.5f, 4.0f, {}},
      {"the first changed: the group takes the second too", 0, 2.5f, 4.0f, {"CH01VO", "CH02IO"}},
      {"the second changed: its group starts there", 0, 2.5f, 7.0f, {"CH02IO"}},
      {"full rewrite", 1, 2.5f, 7.0f, {"CH01VO", "CH02IO"}},
  };
  for (const auto& c : cases) {
    ai().published_values[0] = c.v0;
    ai().published_values[1] = c.v1;
    ASSERT_EQ(pass(c.first), 0) << c.what << " " << errno;
    EXPECT_EQ(commands(1), c.expected) << c.what;
    // The pass publishes what was written.
    EXPECT_EQ(ai().published_values[0], c.v0) << c.what;
    EXPECT_EQ(ai().values[1], c.v1) << c.what;
  }
  EXPECT_EQ(outputs(1), "output 1 2.5;output 2 7;");
}

TEST_F(Outputs, DigitalStatesOfOneImpGoInOneLine) {
  start();
  const std::string states = "10110011100011110000";
  for (int ch = 1; ch <= 20; ++ch) ai().published_status[20 + ch - 1] = states[static_cast<size_t>(ch - 1)] - '0';
  sink_.lines.clear();
  ASSERT_EQ(pass(1), 0) << errno;
  // One command line on the wire, which the IMP takes as 20 commands.
  EXPECT_TRUE(sink_.has_line("02 " + line(1, states) + "\r\n")) << sink_.all();
  EXPECT_EQ(line(1, states).size(), 199u);
  EXPECT_EQ(commands(2).size(), 20u);
  EXPECT_EQ(mode(2, 1), 801);
  EXPECT_EQ(mode(2, 2), 800);

  ASSERT_EQ(pass(0), 0) << errno;
  EXPECT_EQ(commands(2), Seq{}) << "nothing changed";

  // Not written yet (bit 5) with the state unchanged: written, with every
  // following output of the IMP.
  ai().status[20 + 4] |= kNotValid;
  ASSERT_EQ(pass(0), 0) << errno;
  EXPECT_EQ(commands(2), split(line(5, states)));

  ai().published_status[20 + 19] = 1;
  ASSERT_EQ(pass(0), 0) << errno;
  EXPECT_EQ(commands(2), Seq{"CH20MO801"});
  EXPECT_EQ(mode(2, 20), 801);
  EXPECT_EQ(ai().published_status[20 + 19] & 1u, 1u);
}

TEST_F(Outputs, AFailedWriteKeepsEveryRequestInTheTable) {
  start();
  ai().published_values[0] = 1.0f;
  ai().published_status[20] = 0;
  ASSERT_EQ(pass(1), 0) << errno;

  // The analogue output goes out, then the digital IMP refuses its line:
  // the pass fails and both requests stay where the client put them.
  control("fault 0 2 s63");
  ai().published_values[0] = 3.0f;
  ai().published_status[20] = 1;
  EXPECT_EQ(pass(0), -1);
  EXPECT_EQ(ai().published_values[0], 3.0f);
  EXPECT_EQ(ai().values[0], 1.0f);
  EXPECT_EQ(ai().published_status[20] & 1u, 1u);
  EXPECT_EQ(ai().status[20] & 1u, 0u);

  // The full rewrite of the re-initialisation sends
  // both requests.
  ASSERT_EQ(pass(1), 0) << errno;
  EXPECT_EQ(outputs(1), "output 1 3;output 2 0;");
  EXPECT_EQ(mode(2, 1), 801);
}

TEST(WatchdogRefresh, CountFollowsTheImpsList) {
  struct {
    bool fast;
    int fast_rate, slow_rate, expected;
  } cases[] = {
      {true, 250, 5000, 2},    // 250 div 500 = 0 becomes 2
      {false, 250, 5000, 10},  // slow list
      {false, 2000, 0, 4},     // no slow period: the fast one
      {true, 10, 3000, 2},     // continuous scanning
  };
  for (const auto& c : cases) {
    ImpDeviceSettings settings{};
    settings.FastScanRate = c.fast_rate;
    settings.SlowScanRate = c.slow_rate;
    settings.ModuleWord[4] = (IMP_CODE_35951HJ << 1) | (c.fast ? 1u : 0u);
    EXPECT_EQ(watchdog_refresh_count(settings, 4), c.expected) << c.fast_rate << "/" << c.slow_rate;
  }
}

// Channel 20 as a software watchdog (840, 850) gets "SW%d" after every
// read of its IMP; as a hardware watchdog (830) it does not.
class Watchdog : public Outputs, public ::testing::WithParamInterface<int> {};

TEST_P(Watchdog, RefreshFollowsEveryRead) {
  start(GetParam());
  const bool software = GetParam() != 830;
  for (int n = 0; n < 2; ++n) {
    clear_log();
    ASSERT_EQ(read_cycle(), 0) << errno;
    EXPECT_EQ(commands(3), software ? (Seq{"TR", "SW2"}) : Seq{"TR"});
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Watchdog, ::testing::Values(830, 840, 850));

}  // namespace
