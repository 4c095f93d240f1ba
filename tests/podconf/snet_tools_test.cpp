// The S-Net tools' rules without a display: the lines of the "IMP Modules"
// list, adopting modules found, choosing the IMP to calibrate, the
// calibration ranges and result texts, the interface identifier commit.
#include <gtest/gtest.h>

#include <cstring>

#include "calibration.h"
#include "imp/chan_hw.h"
#include "imp/transport.h"
#include "imp/module_type.h"
#include "snet_tools.h"

namespace {

using namespace podconf;

// Packs a module found on the network the way the tests expect: the code moved up one bit, with
// bit 0 set for a fast module. For example, code 9 found fast gives (9 << 1) | 1 = 19.
uint32_t found(int code, bool fast = false) { return (static_cast<uint32_t>(code) << 1) | (fast ? 1u : 0u); }

// Keeps eight records more than there are channels, so a test can check that the records past the
// last channel stay as they were.
struct Doc {
  CImpDoc doc{DocumentContext{}};
  explicit Doc(int channels) {
    doc.channel_count = channels;
    doc.channel_prefix = "AI";
    doc.records.assign(static_cast<size_t>(channels) + 8, ChanRecord{});
  }
  // Stores a configured module for a 1-based address, with the same shift as found() and bit 0
  // clear.
  void configure(int address, int code) { doc.settings.ModuleWord[address - 1] = static_cast<uint32_t>(code) << 1; }
};

// Joins each line into "address:text", so that one EXPECT_EQ compares a whole list and a failure
// shows which address differs.
std::vector<std::string> texts(const std::vector<NetworkLine>& lines) {
  std::vector<std::string> out;
  for (const NetworkLine& l : lines) out.push_back(std::to_string(l.address) + ":" + l.text);
  return out;
}

TEST(NetworkLines, OneLinePerOccupiedAddressAndTheDashesOfA35952B) {
  const std::string dashes(15, '-');
  // net holds the modules found and conf holds those configured. The expected lines put the found
  // side first and the configured side after two tabs. A side with nothing at that address reads
  // "NODE n INACTIVE". A 35952B also takes the next address on its own side, which shows as
  // dashes.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> net, conf;  // address, code
    std::vector<std::string> lines;
  } cases[] = {
      {"modules at 1, 2 and 5",
       {{1, IMP_CODE_35951A}, {2, IMP_CODE_35951B}, {5, IMP_CODE_35951C}},
       {{1, IMP_CODE_35951A}},
       {"1:35951A  NODE 001\t\t35951A  NODE 001", "2:35951B  NODE 002\t\tNODE 2   INACTIVE",
        "5:35951C  NODE 005\t\tNODE 5   INACTIVE"}},
      {"35952B found and configured at 3",
       {{3, IMP_CODE_35952B}},
       {{3, IMP_CODE_35952B}},
       {"3:35952B  NODE 003\t\t35952B  NODE 003"}},
      {"35952B found at 3, 35951A configured at 3 and 35951D at 4",
       {{3, IMP_CODE_35952B}},
       {{3, IMP_CODE_35951A}, {4, IMP_CODE_35951D}},
       {"3:35952B  NODE 003\t\t35951A  NODE 003", "4:" + dashes + "\t\t35951D  NODE 004"}},
      {"35952B configured at 9 only",
       {},
       {{9, IMP_CODE_35952B}},
       {"9:NODE 9   INACTIVE\t\t35952B  NODE 009", "10:NODE 10  INACTIVE\t\t" + dashes}},
  };
  for (const Case& c : cases) {
    // Ten addresses, each zero, meaning nothing is found there.
    std::vector<uint32_t> network(10, 0);
    ImpDeviceSettings s{};
    for (auto [a, code] : c.net) network[static_cast<size_t>(a - 1)] = found(code);
    for (auto [a, code] : c.conf) s.ModuleWord[a - 1] = static_cast<uint32_t>(code) << 1;
    EXPECT_EQ(texts(build_network_lines(network, s)), c.lines) << c.what;
  }
}

// The expected records start at (address - 1) * 20. Address 3 starts at record 40 and address 7 at
// record 120. A 35952B fills 32 digital records, so address 3 covers records 40 to 71.
TEST(NetworkModules, ReadAdoptsModulesFoundAtInactiveAddressesOnly) {
  Doc d(200);
  d.configure(1, IMP_CODE_35951A);
  d.doc.records[0].a.Flags = DM_AF_ENABLE;
  std::vector<uint32_t> network(10, 0);
  network[0] = found(IMP_CODE_35951B);         // configured differently: kept
  network[2] = found(IMP_CODE_35952B, true);   // digital, 32 channels, fast
  network[6] = found(IMP_CODE_35951D);         // analogue outputs
  network[9] = found(IMP_CODE_35952B);         // last address: not beyond it
  // Enabled before adopting, so that the check on Flags being 0 shows the adopted records are
  // reset.
  d.doc.records[41].a.Flags = DM_AF_ENABLE;
  ASSERT_TRUE(adopt_found_modules(d.doc, network));
  EXPECT_TRUE(d.doc.modified);
  EXPECT_EQ(static_cast<uint32_t>(d.doc.settings.ModuleWord[0]), static_cast<uint32_t>(IMP_CODE_35951A) << 1);
  EXPECT_EQ(d.doc.records[0].a.Flags, DM_AF_ENABLE);
  EXPECT_EQ(static_cast<uint32_t>(d.doc.settings.ModuleWord[2]), found(IMP_CODE_35952B, true));
  for (int i = 40; i < 72; ++i) {
    const ChanRecord& r = d.doc.records[static_cast<size_t>(i)];
    ASSERT_EQ(r.d.Type, DM_CHAN_DI) << i;
    ASSERT_EQ(r.d.Flags, 0u) << i;
    ASSERT_EQ(imp_digital_hw(&r)->DigitalMode, 1u) << i;
  }
  // Record 72 lies just past the 32 channels of address 3, so it keeps mode 0.
  EXPECT_EQ(imp_digital_hw(&d.doc.records[72])->DigitalMode, 0u);
  EXPECT_EQ(d.doc.records[120].a.Type, DM_CHAN_AO);
  EXPECT_EQ(imp_analogue_hw(&d.doc.records[120])->Mode, 1u);
  EXPECT_EQ(d.doc.records[199].d.Type, DM_CHAN_DI);
  // The 35952B at address 10 would reach past record 199, but channel_count is 200, so record 200
  // is left alone.
  EXPECT_EQ(d.doc.records[200].d.Type, DM_CHAN_AI);  // past the last address: untouched
  EXPECT_EQ(imp_digital_hw(&d.doc.records[200])->DigitalMode, 0u);

  // The same network a second time adopts nothing: the call returns false and leaves modified
  // clear.
  d.doc.modified = false;
  EXPECT_FALSE(adopt_found_modules(d.doc, network));
  EXPECT_FALSE(d.doc.modified);
}

// Address 0 means nothing is selected. Address 3 has no module found. A refused model gives the
// fixed list of allowed types.
TEST(NetworkModules, CalibrationTargetRefusals) {
  std::vector<uint32_t> network(10, 0);
  network[1] = found(IMP_CODE_35952A);
  network[4] = found(IMP_CODE_35951E);
  struct Case {
    int address;
    bool ok;
    std::string text;
  } cases[] = {{0, false, "No IMP selected"},
               {3, false, "IMP not active on the S-Net"},
               {2, false, "IMP must be of type 35951A,\n35951C, 35952A"},
               {5, true, ""}};
  for (const Case& c : cases) {
    std::string model;
    Message refusal;
    EXPECT_EQ(calibration_target(network, c.address, &model, &refusal), c.ok) << c.address;
    // Only the model is compared on success, and only the refusal text on failure.
    EXPECT_EQ(c.ok ? model : refusal.text, c.ok ? "35951E" : c.text);
  }
}

TEST(Calibration, RangesPerTypeAndResultTexts) {
  EXPECT_EQ(calibration_ranges("35951A"),
            (std::vector<std::string>{"20 mV", "200 mV", "2 V", "10 V", "Thermistor drive current"}));
  std::vector<std::string> b = calibration_ranges("35951B");
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(b[4], "Resistence");
  EXPECT_EQ(b[5], "4 mA strain gauge (magnitude check)");
  EXPECT_EQ(b[7], "0.8 mA strain gauge (matching check)");
  // A type with no calibration ranges gives an empty list.
  EXPECT_TRUE(calibration_ranges("35952A").empty());
  EXPECT_EQ(calibration_result_text('0'), "Calibration completed all OK");
  EXPECT_EQ(calibration_result_text('D'), "Invalid range");
  EXPECT_EQ(calibration_result_text('E'), "EEPROM fault (no 25V to EEPROM)");
  // A result character with no text of its own falls back to quoting the character.
  EXPECT_EQ(calibration_result_text('Q'), "Calibration result 'Q'");
}

// A port that cannot be opened makes calibrate_module return false. The message is the fixed
// prefix and then exactly four characters of error number; only the length of that number is
// checked, not its value.
TEST(Calibration, PathThatCannotOpenGivesMessage106) {
  ImpDeviceSettings s{};
  s.InterfaceType = IMP_INTERFACE_USB;
  strcpy(s.PortName, "COM99");
  std::string text;
  Message failure;
  EXPECT_FALSE(calibrate_module(s, 7, 6, &text, &failure));
  EXPECT_EQ(failure.text.rfind("Error - Can't Open Path to Device\nError No : ", 0), 0u) << failure.text;
  EXPECT_EQ(failure.text.size(), std::string("Error - Can't Open Path to Device\nError No : ").size() + 4);
}

// If the flag is unchanged, an id that differs only in case does not count as a change. A change
// of the flag alone does count, and it is stored. A longer id is cut to nine characters.
TEST(InterfaceId, CommitOnlyWhenChangedAndKeepNineCharacters) {
  ImpDeviceSettings s{};
  strcpy(s.InterfaceId, "SIM00001");
  s.CheckInterfaceId = 1;
  EXPECT_FALSE(commit_interface_id(s, "sim00001", true));
  EXPECT_TRUE(commit_interface_id(s, "SIM00001", false));
  EXPECT_EQ(s.CheckInterfaceId, 0);
  EXPECT_TRUE(commit_interface_id(s, "ABCDEFGHIJKL", false));
  EXPECT_STREQ(s.InterfaceId, "ABCDEFGHI");
  // A port that cannot be read gives the text "Unknown".
  EXPECT_EQ(read_usb_interface_id("COM98"), "Unknown");
}

TEST(NetworkModules, RemoteServerCannotInterrogate) {
  Doc d(40);
  std::vector<uint32_t> network;
  Message failure;
  // With both flags false the call refuses, and the last argument is null.
  EXPECT_FALSE(interrogate_network(d.doc, false, false, &network, &failure, nullptr));
  EXPECT_EQ(failure.text, "Error - Can not interrogate IMP Network via remote machine.\nEnable the device on the "
                          "remote machine and try again.");
}

}  // namespace
