// Outputs driven as a SCADA client drives them: kspctl writes the request
// into the value table, the running scanner sends it to the module.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "field_world.h"
#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "dm/paths.h"
#include "dm/saved_values.h"
#include "imp/transport.h"
#include "process.h"
#include "small_disk.h"

namespace {

using fieldtest::DeviceSpec;
using fieldtest::TableLook;

class ClientOutputs : public fieldtest::FieldWorld {
 protected:
  // An input on address 1, an analogue output (AI21) on address 2 and a
  // digital output (AI44) on address 3, on `interface` (default the card).
  DeviceSpec output_pods(int interface = IMP_INTERFACE_CARD) {
    DeviceSpec d("IMP_1", 60);
    d.settings = settings_for(interface, 0, 200);
    fill_output_pods(d);
    return d;
  }
  static void fill_output_pods(DeviceSpec& d);
  // The simulator with the plant below, `d` written and the server started,
  // up to the first valid reading of AI1.
  void start_plant(const DeviceSpec& d);
};

// Outputs through each interface, as USB, card and Ethernet each carry
// them to the modules.
class ClientOutputsOn : public ClientOutputs, public ::testing::WithParamInterface<int> {};

void ClientOutputs::fill_output_pods(DeviceSpec& d) {
  d.module(1, IMP_CODE_35951A);
  d.module(2, IMP_CODE_35951D);
  d.module(3, IMP_CODE_35952A);
  d.volts(1, 1);
  ChanRecord& ao = d.records[static_cast<size_t>(imp_channel_index(2, 1))];
  ao.a.Type = DM_CHAN_AO;
  ao.a.Flags = DM_AF_ENABLE;
  imp_analogue_hw(&ao)->Mode = imp_with_mode_code(IMP_MODE_OUTPUT_SET, 2) | imp_with_sub_range(0, 1);
  ChanRecord& dout = d.records[static_cast<size_t>(imp_channel_index(3, 4))];
  dout.d.Type = DM_CHAN_DO;
  dout.d.Flags = DM_AF_ENABLE;
  imp_digital_hw(&dout)->DigitalMode = (IMP_MODE_DIGITAL_OUTPUT << IMP_DMODE_CODE_SHIFT) | 1u;
}

constexpr const char* kPlant = R"([{"address":1,"type":"35951A","channels":{"1":2.5}},
                                   {"address":2,"type":"35951D"},{"address":3,"type":"35952A"}])";
constexpr const char* kDevcap = "IMP,1,Output pods,AI:60,,,,,ST:20\n";

void ClientOutputs::start_plant(const DeviceSpec& d) {
  start_sim(linktest::plant_with(kPlant));
  write_device(d);
  start_server(kDevcap);
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return l.valid(0); })) << server_log();
}

TEST_P(ClientOutputsOn, RequestsReachTheModules) {
  ASSERT_NO_FATAL_FAILURE(start_plant(output_pods(GetParam())));

  const std::string set_ao = kspctl("set AI21 12.5"), set_do = kspctl("set AI44 on");
  auto state = [&](int address) { return control("state 0 " + std::to_string(address)); };
  ASSERT_TRUE(ksptest::eventually([&] { return state(2).find("output 1 12.5\n") != std::string::npos; }))
      << set_ao << state(2) << server_log();
  ASSERT_TRUE(ksptest::eventually([&] { return state(3).find("mode 4 801\n") != std::string::npos; }))
      << set_do << state(3) << server_log();
  // The table shows what was written once the pass that sent it has
  // published (the module may show the write a moment before).
  EXPECT_TRUE(ksptest::eventually([&] {
    const TableLook l = look("AI");
    return l.values.at(20) == 12.5f && (l.status.at(43) & 1u) == 1u;
  })) << look("AI").values.at(20) << " " << look("AI").status.at(43);

  // And off again.
  kspctl("set AI44 off");
  EXPECT_TRUE(ksptest::eventually([&] { return state(3).find("mode 4 800\n") != std::string::npos; })) << state(3);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ClientOutputsOn,
                         ::testing::Values(IMP_INTERFACE_USB, IMP_INTERFACE_CARD, IMP_INTERFACE_ETHERNET),
                         [](const auto& info) {
                           return std::string(info.param == IMP_INTERFACE_USB    ? "Usb"
                                              : info.param == IMP_INTERFACE_CARD ? "Card"
                                                                                 : "Ethernet");
                         });

// With SaveOutputs on, the outputs a client set survive a restart of the
// server (whose new tables start empty) and of the scanner: the first pass
// after either writes the saved values to the modules, not zeros.
TEST_F(ClientOutputs, SavedOutputsComeBackAfterRestarts) {
  DeviceSpec d = output_pods();
  d.save_rate_ms = 200;
  ASSERT_NO_FATAL_FAILURE(start_plant(d));

  kspctl("set AI21 4.5");
  kspctl("set AI44 on");
  auto state = [&](int address) { return control("state 0 " + std::to_string(address)); };
  auto on_modules = [&] {
    return state(2).find("output 1 4.5\n") != std::string::npos && state(3).find("mode 4 801\n") != std::string::npos;
  };
  ASSERT_TRUE(ksptest::eventually(on_modules)) << state(2) << state(3) << server_log();
  const std::string saved = root_ + "/SAVED_VALUES/IMP_1_";
  auto saved_value = [&](const char* kind, int g) {
    const std::string bin = ksptest::read_file(saved + kind + ".bin");
    uint32_t v = 0;
    if (bin.size() >= 16u * static_cast<size_t>(g) + 16) memcpy(&v, bin.data() + 16 * g + 12, 4);
    return v;
  };
  ASSERT_TRUE(ksptest::eventually([&] {
    float f = 0;
    const uint32_t bits = saved_value("ao", 20);
    memcpy(&f, &bits, 4);
    return f == 4.5f && (saved_value("do", 43) & 1u) == 1u;
  })) << server_log();

  // The first pass after a restart writes every output: what the modules
  // hold afterwards is what that pass wrote.
  struct Restart {
    const char* what;
    std::function<void()> run;
  };
  const Restart restarts[] = {
      {"server", [&] {
         stop_server(SIGKILL);
         start_server(kDevcap);
       }},
      {"scanner", [&] {
         const pid_t pid = scanner(0);
         ASSERT_GT(pid, 0);
         kill(pid, SIGKILL);
       }},
  };
  for (const Restart& r : restarts) {
    const pid_t before = scanner(0);
    r.run();
    ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0 && scanner(0) != before; }, 30000))
        << r.what << "\n" << server_log();
    ASSERT_TRUE(watch("AI", [](const TableLook& l) { return l.valid(0) && l.valid(20) && l.valid(43); }))
        << r.what << "\n" << server_log();
    EXPECT_TRUE(on_modules()) << r.what << "\n" << state(2) << state(3) << server_log();
    const TableLook l = look("AI");
    EXPECT_EQ(l.values.at(20), 4.5f) << r.what;
    EXPECT_EQ(l.status.at(43) & 1u, 1u) << r.what;
  }
}

// The saved analogue output value of channel g in IMP_1_ao.bin, as bits.
uint32_t saved_bits(const std::string& root, int g) {
  const std::string bin = ksptest::read_file(root + "/SAVED_VALUES/IMP_1_ao.bin");
  uint32_t v = 0;
  if (bin.size() >= 16u * static_cast<size_t>(g) + 16) memcpy(&v, bin.data() + 16 * g + 12, 4);
  return v;
}

float saved_float(const std::string& root, int g) {
  const uint32_t bits = saved_bits(root, g);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// A save that fails (a full disk, a folder where the file belongs) is the
// device's error until a later save succeeds; the value set meanwhile is
// the one on disk once there is room again, so a restart brings it back.
TEST_F(ClientOutputs, FailedSaveIsReportedAndDoneAgain) {
  ksptest::SmallDisk disk;
  std::string why;
  if (!disk.mount(root_ + "/SAVED_VALUES", 256 << 10, &why)) GTEST_SKIP() << "cannot mount a small disk: " << why;
  const std::string file = root_ + "/SAVED_VALUES/IMP_1_ao.bin";
  struct Case {
    const char* name;
    std::function<void()> fault, repair;
    const char* error;
    float before, after;  // set before the fault and while it lasts
  };
  const Case cases[] = {
      {"a full disk", [&] { disk.fill(); }, [&] { disk.free_space(); }, "CAN'T SAVE OUTPUTS -0028", 2.5f, 3.25f},
      {"a folder in the file's place",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       [&] { std::filesystem::remove(file); }, "CAN'T SAVE OUTPUTS -0021", 4.5f, 5.75f},
  };
  DeviceSpec d = output_pods();
  d.save_rate_ms = 200;
  ASSERT_NO_FATAL_FAILURE(start_plant(d));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float before = c.before, after = c.after;
    kspctl("set AI21 " + std::to_string(before));
    ASSERT_TRUE(ksptest::eventually([&] { return saved_float(root_, 20) == before; })) << server_log();
    c.fault();
    kspctl("set AI21 " + std::to_string(after));
    ASSERT_TRUE(ksptest::eventually([&] { return kspctl("errors").find(c.error) != std::string::npos; }))
        << kspctl("errors") << server_log();
    EXPECT_NE(saved_float(root_, 20), after);
    c.repair();
    EXPECT_TRUE(ksptest::eventually([&] { return saved_float(root_, 20) == after; })) << server_log();
    EXPECT_TRUE(ksptest::eventually([&] { return kspctl("errors").find("CAN'T SAVE OUTPUTS") == std::string::npos; }))
        << kspctl("errors");
  }
}

// Saved values that do not belong to the output, or that a client could not
// have set, are refused at start: the output keeps the new table's 0, the
// scanner says which it refused. A tag file that cannot be read is reported
// by its own name and does not cost the values file.
TEST_F(ClientOutputs, WildSavedValuesAreRefused) {
  start_sim(linktest::plant_with(kPlant));
  DeviceSpec d = output_pods();
  d.save_rate_ms = 60000;
  ChanRecord& ao = d.records[20];
  ao.a.MinimumUnits = 0.0f;
  ao.a.MaximumUnits = 20.0f;
  write_device(d);
  const std::string folder = root_ + "/SAVED_VALUES";
  std::filesystem::create_directories(folder);
  // A values file as the scanner writes it, with `value` at AI21 and the
  // tags of `records`.
  auto saved = [&](float value, const std::vector<ChanRecord>& records) {
    std::vector<float> values(records.size(), 0.0f);
    values[20] = value;
    ASSERT_EQ(dm_WriteSavedValues("IMP_1", DM_CHAN_AO, reinterpret_cast<const uint32_t*>(values.data()),
                                  records.data(), static_cast<int>(records.size())),
              0);
  };
  std::vector<ChanRecord> other = d.records;
  dm_SetChanTag(&other[20], "FEED PUMP");
  struct Case {
    const char* name;
    std::function<void()> plant;
    float restored;
    const char* reported;
  };
  const Case cases[] = {
      {"random bytes",
       [&] {
         std::mt19937 random(35);
         std::string bytes(16 * 60, '\0');
         for (char& b : bytes) b = static_cast<char>(random());
         bytes[16 * 20] = 'x';
         ksptest::write_file(folder + "/IMP_1_ao.bin", bytes);
       },
       0.0f, "BAD SAVED VALUE AI21 IMP_1_ao.bin"},
      {"not a number", [&] { saved(std::numeric_limits<float>::quiet_NaN(), d.records); }, 0.0f,
       "BAD SAVED VALUE AI21 IMP_1_ao.bin"},
      {"outside the range", [&] { saved(2.52e30f, d.records); }, 0.0f, "BAD SAVED VALUE AI21 IMP_1_ao.bin"},
      {"saved under another tag", [&] { saved(5.0f, other); }, 0.0f, "BAD SAVED VALUE AI21 IMP_1_ao.bin"},
      {"a FIFO as the tag file",
       [&] {
         saved(4.5f, d.records);
         std::filesystem::remove(folder + "/IMP_1_ao.tag");
         ASSERT_EQ(mkfifo((folder + "/IMP_1_ao.tag").c_str(), 0660), 0);
       },
       4.5f, "BAD SAVED VALUES -0022 IMP_1_ao.tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"IMP_1_ao.bin", "IMP_1_ao.tag", "IMP_1_do.bin", "IMP_1_do.tag"})
      std::filesystem::remove(folder + "/" + f);
    c.plant();
    start_server(kDevcap);
    ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
    ASSERT_TRUE(watch("AI", [](const TableLook& l) { return l.valid(0) && l.valid(20); })) << server_log();
    const TableLook l = look("AI");
    EXPECT_EQ(l.values.at(20), c.restored);
    EXPECT_TRUE(ksptest::eventually([&] { return server_log().find(c.reported) != std::string::npos; }))
        << server_log();
    const std::string module = control("state 0 2");
    EXPECT_EQ(module.find("nan"), std::string::npos) << module;
    EXPECT_EQ(module.find("e+30"), std::string::npos) << module;
    stop_server();  // the scanner's last save is over before the next case plants its files
  }
}

// SaveOutputs switched on in the configuration takes effect at the
// reconfigure, without a restart of the scanner.
TEST_F(ClientOutputs, SavingSwitchedOnAtAReconfigure) {
  DeviceSpec d = output_pods();
  ASSERT_NO_FATAL_FAILURE(start_plant(d));
  kspctl("set AI21 3.5");
  auto state = [&] { return control("state 0 2"); };
  ASSERT_TRUE(ksptest::eventually([&] { return state().find("output 1 3.5\n") != std::string::npos; })) << state();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/SAVED_VALUES/IMP_1_ao.bin"));

  d.save_rate_ms = 200;
  write_device(d);
  kspctl("signal IMP_1 reconfigure");
  EXPECT_TRUE(ksptest::eventually([&] { return saved_float(root_, 20) == 3.5f; })) << server_log();
}

}  // namespace
