// Outputs driven as a SCADA client drives them: kspctl writes the request
// into the value table, the running scanner sends it to the module.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <string>

#include "field_world.h"
#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "imp/transport.h"
#include "process.h"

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

TEST_P(ClientOutputsOn, RequestsReachTheModules) {
  start_sim(linktest::plant_with(kPlant));
  write_device(output_pods(GetParam()));
  start_server(kDevcap);
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return l.valid(0); })) << server_log();

  const std::string set_ao = kspctl("set AI21 12.5"), set_do = kspctl("set AI44 on");
  auto state = [&](int address) { return control("state 0 " + std::to_string(address)); };
  ASSERT_TRUE(ksptest::eventually([&] { return state(2).find("output 1 12.5\n") != std::string::npos; }))
      << set_ao << state(2) << server_log();
  ASSERT_TRUE(ksptest::eventually([&] { return state(3).find("mode 4 801\n") != std::string::npos; }))
      << set_do << state(3) << server_log();
  // The table shows what was written.
  const TableLook l = look("AI");
  EXPECT_EQ(l.values.at(20), 12.5f);
  EXPECT_EQ(l.status.at(43) & 1u, 1u);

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
  start_sim(linktest::plant_with(kPlant));
  DeviceSpec d = output_pods();
  d.save_rate_ms = 200;
  write_device(d);
  start_server(kDevcap);
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return l.valid(0); })) << server_log();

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

}  // namespace
