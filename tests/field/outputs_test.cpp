// Outputs driven as a SCADA client drives them: kspctl writes the request
// into the value table, the running scanner sends it to the module.
#include <gtest/gtest.h>

#include "field_world.h"
#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "process.h"

namespace {

using fieldtest::DeviceSpec;
using fieldtest::TableLook;

class ClientOutputs : public fieldtest::FieldWorld {};

TEST_F(ClientOutputs, RequestsReachTheModules) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":2.5}},
                                     {"address":2,"type":"35951D"},{"address":3,"type":"35952A"}])"));
  DeviceSpec d("IMP_1", 60);
  d.settings = settings_for(1, 0, 200);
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
  write_device(d);
  start_server("IMP,1,Output pods,AI:60,,,,,ST:20\n");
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

}  // namespace
