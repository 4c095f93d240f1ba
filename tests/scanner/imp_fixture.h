// A scanner world against a running impsim: the shared tables, a device
// folder written from the test's settings and channel records, the
// scanner's configuration loaded from it, and helpers that read the
// simulator's command log per address.
#pragma once
#include <string>
#include <vector>

#include "acquisition.h"
#include "dm/chanrecord.h"
#include "imp/chan_hw.h"
#include "imp/device_settings.h"
#include "scanner.h"
#include "../link/sim_fixture.h"

namespace scantest {

class ImpScanner : public linktest::SimTest {
 protected:
  static constexpr int kChannels = 240;  // addresses 1..12
  void SetUp() override;
  void TearDown() override;

  // Module word of an address: code and list.
  void module(int address, int code, bool fast = false);
  // An enabled channel of a type with a mode word (analogue area) or a
  // digital mode word (digital area).
  ChanRecord& channel(int address, int ch, int type, int mode_code, uint32_t extra_bits = 0);
  ChanRecord& digital(int address, int ch, int type, int dmode_code, int range = 0);
  // The interface of the settings: 0 USB, 1 card, 2 Ethernet.
  void use_interface(int type);

  // Writes the folder, loads it and opens the path. false on failure.
  bool load_and_open();
  // Programs the device as initialise_device does after opening.
  int configure();
  int read_cycle();

  // Commands an address received, in order; binary payloads cut off at
  // their first non-printable byte.
  std::vector<std::string> commands(int address);
  std::vector<std::string> commands(int address, const std::vector<std::string>& log);
  void clear_log() { control("log clear"); }

  Acquisition& acq() { return acquisition(*s_); }
  KindState& ai() { return acquisition(*s_).kinds[KIND_AI]; }

  std::string folder_;
  ImpDeviceSettings settings_{};
  std::vector<ChanRecord> records_;
  Scanner* s_ = nullptr;
  std::string old_cwd_;
};

}  // namespace scantest
