// Module programming against the simulator: the command sequence of every
// module type, the conversion laws of the 35951H/1J, the limits of the
// external reference temperature, the two-address 35952B, the
// strain-gauge files and the configurations that program nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "dm/signals.h"
#include "dm/tables.h"
#include "process.h"
#include "scanner.h"

#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "imp_device.h"
#include "imp_fixture.h"
#include "imp_state.h"

namespace {

using scantest::ImpScanner;
using Seq = std::vector<std::string>;

// Adds nothing to ImpScanner; the tests use its simulator, module, channel and command-log helpers
// directly.
class Programming : public ImpScanner {};

// Joins commands with a trailing space for failure messages: {"ST","AR"} gives "ST AR ".
std::string dump(const Seq& s) {
  std::string out;
  for (const auto& c : s) out += c + " ";
  return out;
}

TEST_F(Programming, CommandSequencePerModuleType) {
  // Address 4 has no simulated module of its own: it is the second address of the 35952B at
  // address 3.
  start_sim(linktest::plant_with(R"([
      {"address":1,"type":"35951A"}, {"address":2,"type":"35951B"}, {"address":3,"type":"35952B"},
      {"address":5,"type":"35951D"}, {"address":9,"type":"35951H/1J"}])"));
  module(1, IMP_CODE_35951A);
  module(2, IMP_CODE_35951B);
  module(3, IMP_CODE_35952B);
  // Declared as a 35951A, yet the expected command list for address 4 is empty and the device
  // record later holds code 0 there.
  module(4, IMP_CODE_35951A);  // the second address of the 35952B
  module(5, IMP_CODE_35951D);
  module(9, IMP_CODE_35951HJ, true);
  // The TC check bit on module word 0 gives "TC1" for address 1, while address 9, without it, gets
  // "TC0".
  settings_.ModuleWord[0] |= IMP_MODULE_TC_CHECK;
  // IntegrationTime 2 appears as "FR2" for addresses 1 and 9; the 35951B at address 2 takes its
  // own per-address value and gets "FR4".
  settings_.IntegrationTime = 2;
  settings_.LoopResistanceScanRate = 60000;
  settings_.AddressIntegrationTime[1] = 5;  // index 4 on the 35951B
  channel(1, 1, DM_CHAN_AI, 310, IMP_MODE_EXTERNAL_REF).a.Analogue[4] = 0;
  // An external reference of 95 goes out as "TE       80", the same limited value the per-unit
  // test below expects for unit 0.
  imp_analogue_hw(&records_[0])->ExternalReference = 95.0f;
  // Sub-range 2 on mode 200 is sent as "CH02MO202".
  channel(1, 2, DM_CHAN_AI, 200, 2u << IMP_MODE_SUBRANGE_SHIFT);
  channel(2, 1, DM_CHAN_AI, 100);
  digital(3, 1, DM_CHAN_DI, 700, 2);
  // A counter with time base 3 and counter range 1 gives "CH02MO910", "CH02TI3", "CH02RA1".
  channel(3, 2, DM_CHAN_CI, 910, (3u << IMP_MODE_TIMEBASE_SHIFT) | (1u << IMP_MODE_COUNTER_RANGE_SHIFT));
  // Channel 1 of address 4 is programmed through address 3 as "CH21MO100".
  channel(4, 1, DM_CHAN_AI, 100);
  // The analogue output on the 35951D sends no channel command: address 5 gets only its digital
  // input ("CH03MO700", "CH03RA0").
  channel(5, 1, DM_CHAN_AO, 1, IMP_MODE_OUTPUT_SET);
  digital(5, 3, DM_CHAN_DI, 700);
  // 35951H/1J: three laws on three channels, a loop-resistance channel,
  // the user thermocouple 2 with its sub-range, an alarm output.
  const char* names[] = {"lawa", "LAWB", "LAWC"};
  // The law names are stored as four bytes with no terminator. In the expected sequence channels 1
  // and 2 end with "PL1" and "PL2", channel 3 with "PL0", and two module-level PL commands go out.
  for (int ch = 1; ch <= 3; ++ch) memcpy(imp_analogue_hw(&channel(9, ch, DM_CHAN_AI, 100, IMP_MODE_LAW))->LawName, names[ch - 1], 4);
  ChanRecord& lr = channel(9, 4, DM_CHAN_AI, 320, IMP_MODE_LOOP_RESISTANCE | IMP_MODE_LOW_ALARM_OUT1);
  lr.a.Flags |= DM_AF_LOW_ALARM_ENABLE | DM_AF_SCALING_ENABLE;
  channel(9, 5, DM_CHAN_AI, 395);
  channel(9, 6, DM_CHAN_AI, 211);
  digital(9, 19, DM_CHAN_DI, 810);
  ASSERT_TRUE(load_and_open());
  // CALIB.TXT is written after load_and_open and before configure, so the programming step is what
  // reads it.
  ksptest::write_file(folder_ + "/CALIB.TXT",
                      "LAWA 1.0e+00 2.0e+00 0 0 0 0\nLAWB 3.0e+00 0 0 0 0 0\nLAWC 4.0e+00 0 0 0 0 0\n");
  ASSERT_EQ(configure(), 0) << errno;

  auto log = log_lines();
  struct {
    int address;
    Seq expected;
  } cases[] = {
      {1, {"ST", "DI", "RE", "RE", "UN0", "FR2", "TC1", "TE       80", "CH01MO310", "CH02MO202", "AR"}},
      {2, {"ST", "DI", "RE", "RE", "UN0", "FR4", "CH01MO100", "AR"}},
      {3, {"ST", "DI", "RE", "RE", "CH01MO700", "CH01RA2", "CH02MO910", "CH02TI3", "CH02RA1", "CH21MO100", "AR"}},
      {4, {}},  // channels 21..32 of the 35952B
      {5, {"ST", "DI", "RE", "RE", "CH03MO700", "CH03RA0", "AR"}},
      {9, {"ST", "DI", "RE",        "RE",        "UN0",       "FR2",       "TC0",       "AM",        "RM0",       "PL1",
           "PL2",       "CH01PL0",   "CH01MO100", "CH01UC",    "CH01PL1",   "CH01LL",    "CH01HL",    "CH02PL0",
           "CH02MO100", "CH02UC",    "CH02PL2",   "CH02LL",    "CH02HL",    "CH03PL0",   "CH03MO100", "CH03UC",
           "CH03PL0",   "CH03LL",    "CH03HL",    "CH04PL0",   "CH04MO320", "CH04UC",    "CH04PL0",   "CH04LL",
           "CH04HL",    "CH05PL0",   "CH05MO3A0", "CH05UC",    "CH05PL0",   "CH05LL",    "CH05HL",    "CH06PL0",
           "CH06MO213", "CH06UC",    "CH06PL0",   "CH06LL",    "CH06HL",    "CH19MO700", "CH19RA0",   "CH19GO104L",
           "AR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(c.address, log), c.expected) << c.address << ": " << dump(commands(c.address, log));

  const ImpState& st = imp_state();
  EXPECT_EQ(st.digital_count, 1);
  ASSERT_EQ(st.fast_count, 1);
  // Module 9 was added with its fast flag, and its index 8 is the only fast entry; indices 0 to 2
  // (addresses 1 to 3) form the slow list.
  EXPECT_EQ(st.fast_list[0], 8);
  ASSERT_EQ(st.slow_count, 3);
  EXPECT_EQ(st.slow_list[0], 0);
  EXPECT_EQ(st.slow_list[1], 1);
  EXPECT_EQ(st.slow_list[2], 2);
  EXPECT_EQ(st.loop_resistance_count, 1);
  // The expected value is 4 * 20 + 1 = 81.
  EXPECT_EQ(acq().ao_count, 4 * 20 + 1);
  // The device record now carries the detected modules.
  const auto* dev = reinterpret_cast<const ImpDeviceSettings*>(s_->device->Settings);
  // The device record is rewritten from what was detected: index 3, configured as a 35951A, now
  // holds code 0.
  EXPECT_EQ(imp_module_word_code(dev->ModuleWord[3]), 0);
  EXPECT_EQ(imp_module_word_code(dev->ModuleWord[8]), IMP_CODE_35951HJ);
}

TEST_F(Programming, ExternalReferenceIsLimitedPerUnit) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A"}])"));
  module(1, IMP_CODE_35951A);
  channel(1, 1, DM_CHAN_AI, 100, IMP_MODE_EXTERNAL_REF);
  ASSERT_TRUE(load_and_open());
  struct {
    uint8_t units;
    float reference;
    const char* sent;
  } cases[] = {{0, 95.0f, "TE       80"}, {0, -40.0f, "TE      -30"}, {1, -40.0f, "TE      -22"},
               {1, 200.0f, "TE      177"}, {0, 21.5f, "TE     21.5"}};
  // Each case reprograms the module; got[4] is "UN" and got[7] the "TE" command, after ST, DI, RE,
  // RE, UN, FR and TC. The value is right-aligned in a nine-character field: unit 0 keeps 95 at 80
  // and -40 at -30, unit 1 keeps -40 at -22 and 200 at 177.
  for (const auto& c : cases) {
    acq().settings.TemperatureUnits = c.units;
    imp_analogue_hw(&ai().records[0])->ExternalReference = c.reference;
    clear_log();
    ASSERT_EQ(configure(), 0);
    Seq got = commands(1);
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[4], "UN" + std::to_string(c.units));
    EXPECT_EQ(got[7], c.sent) << c.reference;
  }
}

TEST_F(Programming, NothingProgrammedFailsWith45) {
  // The module found is not the one configured: it is left alone.
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A"}])"));
  // The simulator holds a 35951A while a 35951C is configured, so the module does not match.
  module(1, IMP_CODE_35951C);
  channel(1, 1, DM_CHAN_AI, 100);
  ASSERT_TRUE(load_and_open());
  errno = 0;
  EXPECT_EQ(configure_imp(*s_, KIND_AI), -1);
  EXPECT_EQ(errno, 45);
  // Nothing can be programmed: the programming's commands and waits
  // ("DI", "RE", the pause after them) are left out, so a retry comes soon.
  EXPECT_EQ(commands(1), (Seq{"ST"}));
  // No enabled channel: not even asked.
  acq().settings.ModuleWord[0] = IMP_CODE_35951A << 1;
  ai().records[0].a.Flags = 0;
  clear_log();
  EXPECT_EQ(configure_imp(*s_, KIND_AI), -1);
  EXPECT_EQ(errno, 45);
  EXPECT_EQ(commands(1), Seq{});
}

// The quarter-bridge input is address 2, channel 3, which is data slot (2 - 1) * 20 + 3 - 1 = 22
// in the gauge-factor and initial-reference files.
class StrainGauge : public ImpScanner {
 protected:
  void SetUp() override {
    ImpScanner::SetUp();
    start_sim(linktest::plant_with(R"([{"address":2,"type":"35951B","channels":{"3":1.5}}])"));
    module(2, IMP_CODE_35951B);
    channel(2, 3, DM_CHAN_AI, 620, IMP_MODE_OUTPUT_SET);  // quarter bridge
    channel(2, 4, DM_CHAN_AI, 620);                       // no output bit: not a strain gauge
  }
  // Writes kChannels raw four-byte floats; only slot 22 is nonzero (2.05).
  void write_factors() {
    std::vector<float> f(kChannels, 0.0f);
    f[22] = 2.05f;
    std::ofstream(folder_ + "/gauge_factor.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size() * 4));
  }
};

TEST_F(StrainGauge, MissingGaugeFactorsFailEveryConfiguration) {
  ASSERT_TRUE(load_and_open());
  // init_refs.bin holds 8 bytes per channel, all zero; gauge_factor.bin is absent.
  ksptest::write_file(folder_ + "/init_refs.bin", std::string(kChannels * 8, '\0'));
  // Two attempts show that the missing file fails every configuration, not only the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    errno = 0;
    EXPECT_EQ(configure_imp(*s_, KIND_AI), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

TEST_F(StrainGauge, TheScannerKeepsRetryingWithoutGaugeFactors) {
  // The real scanner program: every attempt opens the path, asks the
  // module and fails on the missing file, then tries again a second later.
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(folder_, &settings_, kChannels, true, &error, records_.data())) << error;
  ksptest::write_file(folder_ + "/init_refs.bin", std::string(kChannels * 8, '\0'));
  pid_t pid = ksptest::spawn(std::string(KSP_BIN_DIR) + "/imp_scan", {"1"}, path("scan.log"));
  auto asked = [this] {
    int n = 0;
    for (const auto& c : commands(2)) n += c == "ST";
    return n;
  };
  // Each attempt starts with "ST" to address 2, so two of them within 30 s shows a retry.
  EXPECT_TRUE(ksptest::eventually([&] { return asked() >= 2; }, 30000)) << asked();
  for (const auto& c : commands(2)) EXPECT_NE(c, "CH03GA");  // nothing applied
  int scanner = dm_FindDevice("imp", 1)->ProcessId;
  ASSERT_EQ(scanner, pid);
  ASSERT_TRUE(ksptest::eventually([&] { return dm_SendSignal(scanner, SIGNAL_STOP) == 0; }));
  int status = ksptest::wait_exit(pid, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A FIFO in place of either strain-gauge file is refused at once: the
// programming fails (and is retried) instead of the scanner waiting in an
// open or a read for a writer that never comes.
TEST_F(StrainGauge, AFifoInPlaceOfAStrainGaugeFileIsRefused) {
  ASSERT_TRUE(load_and_open());
  // Each round restores both files and then replaces only the named one with a FIFO.
  for (const char* file : {"gauge_factor.bin", "init_refs.bin"}) {
    SCOPED_TRACE(file);
    std::filesystem::remove(folder_ + "/gauge_factor.bin");
    std::filesystem::remove(folder_ + "/init_refs.bin");
    write_factors();
    ksptest::write_file(folder_ + "/init_refs.bin", std::string(kChannels * 8, '\0'));
    const std::string fifo = folder_ + "/" + file;
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(configure_imp(*s_, KIND_AI), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Capturing references checks the same files and fails the same way.
    EXPECT_EQ(capture_initial_references(*s_, kChannels, ai().records), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(StrainGauge, ReferencesAreCapturedAndApplied) {
  ASSERT_TRUE(load_and_open());
  // Without init_refs.bin nothing is applied, so no "CH03GA" is sent.
  ASSERT_EQ(configure(), 0);  // no init_refs.bin: nothing applied
  for (const auto& c : commands(2)) EXPECT_NE(c, "CH03GA");
  // Without gauge factors nothing is captured.
  errno = 0;
  EXPECT_EQ(capture_initial_references(*s_, kChannels, ai().records), -1);
  EXPECT_EQ(errno, ENOENT);
  write_factors();
  clear_log();
  ASSERT_EQ(capture_initial_references(*s_, kChannels, ai().records), 0) << errno;
  // Only channel 3 is captured; channel 4 lacks the output bit.
  EXPECT_EQ(commands(2), (Seq{"CH03GA", "IN03"}));
  std::string refs = ksptest::read_file(folder_ + "/init_refs.bin");
  ASSERT_EQ(refs.size(), static_cast<size_t>(kChannels * 8));
  // Slot 22 now holds a captured reference; slot 23 (channel 4) stays zero.
  EXPECT_NE(refs.substr(22 * 8, 8), std::string(8, '\0'));
  EXPECT_EQ(refs.substr(23 * 8, 8), std::string(8, '\0'));
  // The next configuration sends the factor and the stored reference back.
  clear_log();
  ASSERT_EQ(configure(), 0);
  Seq got = commands(2);
  ASSERT_GE(got.size(), 2u);
  // The factor and the stored reference are the last two commands to address 2.
  EXPECT_EQ(Seq(got.end() - 2, got.end()), (Seq{"CH03GA", "CH03OF"}));
  auto log = log_lines();
  std::string ga;
  for (const auto& l : log)
    if (l.compare(0, 10, "0 2 CH03GA") == 0) ga = l.substr(10);
  EXPECT_EQ(ga, "@\\x0333");  // 2.05f most significant byte first: 40 03 33 33
}

}  // namespace

namespace {

TEST_F(Programming, PeriodsOutOfOrderAreRefusedWithAText) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A"},{"address":2,"type":"35951A"}])"));
  module(1, IMP_CODE_35951A);
  module(2, IMP_CODE_35951A, true);
  channel(1, 1, DM_CHAN_AI, 100);
  channel(2, 1, DM_CHAN_AI, 100);
  ASSERT_TRUE(load_and_open());
  struct {
    int fast, slow;
    const char* text;
  } cases[] = {{0, 3000, "FAST SCAN PERIOD IS 0"}, {1000, 500, "SLOW SCAN PERIOD BELOW FAST"}, {1000, 3000, ""}};
  for (const auto& c : cases) {
    acq().settings.FastScanRate = c.fast;
    acq().settings.SlowScanRate = c.slow;
    // The status text is cleared first, so the text compared can only come from this call.
    acq().scan_status_text[0] = 0;
    errno = 0;
    EXPECT_EQ(configure_imp(*s_, KIND_AI), c.text[0] ? -1 : 0) << c.text;
    EXPECT_STREQ(acq().scan_status_text, c.text);
  }
}

}  // namespace

namespace {

TEST_F(Programming, OpeningChecksTheInterfaceIdentifier) {
  // The simulator reports interface identifier "SIM00001".
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A"}])", "SIM00001"));
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(folder_, &settings_, kChannels, true, &error, records_.data())) << error;
  ASSERT_EQ(chdir(folder_.c_str()), 0);
  ASSERT_EQ(s_->commands->load_configuration(*s_), 0);
  struct {
    const char* port;
    uint8_t check;
    const char* id;
    bool opens;
    const char* text;
  } cases[] = {
      {"COM1", 1, "sim00001", true, ""},  // case ignored
      {"COM1", 1, "SIM00002", false, "Interface IDs do not match"},
      {"COM1", 0, "SIM00002", true, ""},
      {"COM7", 0, "", false, "CAN'T INITIALISE DEVICE -"},
  };
  for (const auto& c : cases) {
    ImpDeviceSettings& set = acq().settings;
    snprintf(set.PortName, sizeof set.PortName, "%s", c.port);
    set.CheckInterfaceId = c.check;
    memset(set.InterfaceId, 0, sizeof set.InterfaceId);
    memcpy(set.InterfaceId, c.id, strlen(c.id));
    int path = open_device_path(*s_);
    EXPECT_EQ(path != -1, c.opens) << c.port << " " << c.id;
    EXPECT_EQ(std::string(acq().scan_status_text).substr(0, strlen(c.text)), c.text) << c.port << " " << c.id;
    // The path is closed after each case, so the next case opens it anew.
    close_device_path(*s_);
  }
  // An empty port name becomes the device's own COM port.
  acq().settings.PortName[0] = 0;
  // Opening with an empty port name also fills in 9600 and 8 in SerialParameters[3].
  open_device_path(*s_);
  EXPECT_STREQ(acq().settings.PortName, "COM1");
  EXPECT_EQ(acq().settings.SerialSpeed, 9600);
  EXPECT_EQ(acq().settings.SerialParameters[3], 8);
}

}  // namespace
