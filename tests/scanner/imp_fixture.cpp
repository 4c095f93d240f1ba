/*
 * Builds an IMP scanner test world against the simulator. SetUp creates the shared device, error
 * and channel tables, fills the default settings and zeroed channel records, and points the
 * scanner at "imp" device 1 and its commands. Tests then set module words and channels and call
 * load_and_open before configure or read_cycle. load_and_open writes the folder, changes into it,
 * loads the configuration and opens the path. TearDown closes the path and returns to the saved
 * working directory.
 */
#include "imp_fixture.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dm/driver_error.h"
#include "dm/tables.h"
#include "imp/channel_mode.h"
#include "imp/link.h"
#include "imp_device.h"
#include "ksp/table_builder.h"
#include "scanner_commands.h"

namespace scantest {

void ImpScanner::SetUp() {
  SimTest::SetUp();
  folder_ = root_ + "/CURRENT_CONFIG/IMP_1";
  ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
  ASSERT_NE(ksp::create_error_table(2), nullptr);
  ASSERT_EQ(ksp::create_channel_tables({"AI", kChannels, 8}), 0);
  settings_.FastScanRate = 1000;
  settings_.SlowScanRate = 1000;
  snprintf(settings_.PortName, sizeof settings_.PortName, "COM1");
  records_.resize(kChannels);
  memset(records_.data(), 0, sizeof(ChanRecord) * kChannels);
  s_ = &the_scanner();
  s_->commands = &scanner_commands();
  s_->device = dm_FindDevice("imp", 1);
  s_->device_number = 1;
  dm_RegisterDriver(2, "BOILER");
  char cwd[4096];
  // Saved because load_and_open changes into the device folder, and TearDown returns here; "/" is
  // used if getcwd fails.
  old_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
}

void ImpScanner::TearDown() {
  close_device_path(*s_);
  if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  SimTest::TearDown();
}

void ImpScanner::module(int address, int code, bool fast) {
  // Addresses are 1-based. The code sits above bit 0 and bit 0 is the fast flag, so code 5 with
  // fast set gives 11.
  settings_.ModuleWord[address - 1] = (static_cast<uint32_t>(code) << 1) | (fast ? 1u : 0u);
}

ChanRecord& ImpScanner::channel(int address, int ch, int type, int mode_code, uint32_t extra_bits) {
  // Records hold 20 per address, with address and channel both 1-based: address 2, channel 3 is
  // index 23. Only addresses 1..12 and channels 1..20 fall inside kChannels.
  ChanRecord& r = records_[static_cast<size_t>((address - 1) * 20 + ch - 1)];
  r.a.Type = static_cast<uint8_t>(type);
  r.a.Flags |= DM_AF_ENABLE;
  imp_analogue_hw(&r)->Mode = imp_with_mode_code(0, mode_code) | extra_bits;
  return r;
}

ChanRecord& ImpScanner::digital(int address, int ch, int type, int dmode_code, int range) {
  ChanRecord& r = records_[static_cast<size_t>((address - 1) * 20 + ch - 1)];
  r.d.Type = static_cast<uint8_t>(type);
  r.d.Flags |= DM_AF_ENABLE;
  imp_digital_hw(&r)->DigitalMode =
      (static_cast<uint32_t>(dmode_code) << IMP_DMODE_CODE_SHIFT) | (static_cast<uint32_t>(range) << IMP_DMODE_RANGE_SHIFT);
  return r;
}

void ImpScanner::use_interface(int type) {
  settings_.InterfaceType = type;
  if (type == 2) snprintf(settings_.HostName, sizeof settings_.HostName, "%s", own_address().c_str());
}

bool ImpScanner::load_and_open() {
  std::string error;
  if (!ksptest::make_device_folder(folder_, &settings_, kChannels, true, &error, records_.data())) {
    ADD_FAILURE() << error;
    return false;
  }
  // Loading runs with the device folder as the current directory.
  if (chdir(folder_.c_str()) != 0) return false;
  if (s_->commands->load_configuration(*s_) != 0) {
    ADD_FAILURE() << "load: " << dm_CurrentDriverError();
    return false;
  }
  if (open_device_path(*s_) == -1) {
    ADD_FAILURE() << "open: " << errno << " " << acq().scan_status_text;
    return false;
  }
  return true;
}

int ImpScanner::configure() {
  int r = configure_imp(*s_, KIND_AI);
  // The fastest rate is computed only after a successful configure.
  if (r == 0) compute_fastest_rate(*s_);
  return r;
}

int ImpScanner::read_cycle() { return read_imp_cycle(*s_, KIND_AI); }

std::vector<std::string> ImpScanner::commands(int address, const std::vector<std::string>& log) {
  std::vector<std::string> out;
  // The trailing space keeps address 3 from also matching lines for "0 31".
  std::string head = "0 " + std::to_string(address) + " ";
  for (const auto& l : log) {
    if (l.compare(0, head.size(), head) != 0) continue;
    std::string c = l.substr(head.size());
    // Commands with binary payloads keep their text head.
    if (c.compare(0, 2, "PL") == 0 && c.size() > 3) c.resize(3);
    // Here the operation sits at positions 4-5, so "CH01GA…" is cut to "CH01GA".
    if (c.size() > 6 && c.compare(0, 2, "CH") == 0) {
      std::string op = c.substr(4, 2);
      if (op == "UC" || op == "LL" || op == "HL" || op == "GA" || op == "OF" || op == "IO" || op == "VO") c.resize(6);
    }
    out.push_back(c);
  }
  return out;
}

// Reads the simulator's current log.
std::vector<std::string> ImpScanner::commands(int address) { return commands(address, log_lines()); }

}  // namespace scantest
