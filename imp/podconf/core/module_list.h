// The module list's data: one row per IMP address with the module
// configured there (a 35952B takes two addresses and one row), the module
// clipboard with copy and paste, go to channel, and the data handling of the
// module dialog's round trip (what the dialog is given and what is taken
// back).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dm/chanrecord.h"
#include "imp_doc.h"

namespace podconf {

struct ModuleRow {
  int address_index = 0;  // 0-based
  std::string range;      // "XX1 - 20"
  std::string name;       // "35951A" or "INACTIVE"
  std::string type;       // "ANALOG INPUT" ...
  std::string address;    // "01"
  std::string rate;       // "FAST (1000 ms)" ...; empty for no module
};

// The class text of a module code ("ANALOG INPUT" ... "INACTIVE").
std::string module_class_text(int code);
std::vector<ModuleRow> build_module_rows(const CImpDoc& doc);
// The row showing an address (the first address of a 35952B for its
// second); -1 when none.
int row_of_address(const std::vector<ModuleRow>& rows, int address_index);
// The row of the module that owns channel n (1-based); -1 out of range.
int row_of_channel(const std::vector<ModuleRow>& rows, const CImpDoc& doc, int channel);

struct ModuleClipboard {
  bool filled = false;
  int code = 0;
  bool fast = false;
  bool tc_check = false;
  std::array<ChanRecord, IMP_CHANNELS_PER_ADDRESS> records{};
};

void copy_module(const CImpDoc& doc, int address_index, ModuleClipboard* clip);
// "Paste 35951A IMP Module" ("INACTIVE" for an empty clipboard module).
std::string paste_caption(const ModuleClipboard& clip);
// Pasting onto a configured address asks first.
bool paste_asks(const CImpDoc& doc, int address_index);
// Asks when needed (false = refused, nothing changed), then pastes and
// marks the document modified.
bool paste_module(CImpDoc& doc, int address_index, const ModuleClipboard& clip, Prompter& prompter);

// What the module dialog works on: two addresses' channel records and
// gauge factors (so a 35952B can use both) and the address's module
// settings.
struct ModuleEdit {
  int address_index = 0;
  int address_count = 0;
  std::array<ChanRecord, 2 * IMP_CHANNELS_PER_ADDRESS> records{};
  std::array<float, 2 * IMP_CHANNELS_PER_ADDRESS> gauge_factors{};
  int code = 0;
  int rate_selection = 0;  // 0 slow, 1 fast, 2 user defined
  uint32_t user_rate = 0;
  bool tc_check = false;
  uint8_t integration_time = 0;  // the address's setting (0 = device default)
  uint8_t auto_integration = 0;  // the dialog byte of the address
  // Device-wide values the dialog shows.
  std::string channel_prefix;
  bool continuous = false;
  int default_integration = 0;
  int32_t fast_rate = 0;
  int32_t slow_rate = 0;
  int temperature_units = 0;  // 0 Centigrade, 1 Fahrenheit
};

ModuleEdit take_module(const CImpDoc& doc, int address_index);
// Stores what the dialog returned (on OK). Returns true when the module's
// settings changed (the rows must be rebuilt); sets the document modified
// for any change.
bool put_module(CImpDoc& doc, const ModuleEdit& edit);

}  // namespace podconf
