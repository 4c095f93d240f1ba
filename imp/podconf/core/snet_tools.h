// The S-Net tools' rules without widgets: interrogating the S-Net (through
// the link layer, or the server's copy of the settings while the scanner
// owns the network), the lines of the "IMP Modules" list, adopting the
// modules found, choosing an IMP to calibrate, and the USB interface
// identifier check.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imp_doc.h"

namespace podconf {

// IMP addresses the dialog looks at: the document's channel count / 20
// (at most 50).
int network_address_count(const CImpDoc& doc);

// One list line and the address (1-based) it shows.
struct NetworkLine {
  int address = 0;
  std::string text;  // network text, two tabs, configured text
};

// Network words: bits 1..7 the module code found, bit 0 the fast-list flag.
std::vector<NetworkLine> build_network_lines(const std::vector<uint32_t>& network, const ImpDeviceSettings& settings);

// Asks the S-Net (or the server while the device is enabled) which module
// answers at each address. `warn` is shown the interface identifier
// mismatch (the interrogation goes on). True with `network` filled
// (network_address_count words), or false with the message to show before
// the dialog closes.
bool interrogate_network(const CImpDoc& doc, bool device_enabled, bool server_local, std::vector<uint32_t>* network,
                         Message* failure, const std::function<void(const Message&)>& warn);

// "&Read": adopts the modules found at addresses configured without module.
// True when anything changed (the document is then marked modified).
bool adopt_found_modules(CImpDoc& doc, const std::vector<uint32_t>& network);

// "C&alibrate": the model name of the IMP at `address` (1-based; 0 = no
// line selected) when it may be calibrated, else the refusal to show.
bool calibration_target(const std::vector<uint32_t>& network, int address, std::string* model, Message* refusal);

// The "Check Interface Id" command: the identifier the USB interface at
// the port reports, "Unknown" when it cannot be asked.
std::string read_usb_interface_id(const std::string& port);
// The dialog's OK: stores the identifier (first 9 characters) and the check
// flag when either changed (identifier compared without case). True when
// the settings changed.
bool commit_interface_id(ImpDeviceSettings& settings, const std::string& id, bool check);

// Message 106 (and the others of the dialogs) with the error number.
Message numbered_message(int id, const std::string& number);

}  // namespace podconf
