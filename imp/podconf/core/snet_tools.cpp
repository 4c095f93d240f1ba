/*
 * Holds the S-Net dialog rules for a CImpDoc. interrogate_network fills one word per address,
 * either from the running scanner's settings block or by polling each address through the link
 * layer. build_network_lines pairs those words with the configured ModuleWord entries to make list
 * text. adopt_found_modules writes the found modules into unconfigured addresses and resets their
 * channels, and calibration_target vets one address. The interface-id helpers read a USB
 * interface's identifier and store it in the settings.
 */
#include "snet_tools.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dm/lasterror.h"
#include "dm/timestamp.h"
#include "imp/chan_hw.h"
#include "imp/link.h"
#include "imp/module_type.h"

namespace podconf {

namespace {

constexpr int kDashesAfter35952B = 15;

// The found code is bits 1..7 of a network word, with bit 0 dropped; for example, word 0x0B gives
// code 5.
int found_code(uint32_t word) { return static_cast<int>((word >> 1) & 0x7F); }
int configured_code(uint32_t word) { return static_cast<int>((word & IMP_MODULE_CODE_MASK) >> IMP_MODULE_CODE_SHIFT); }
// A code counts as a module only when it is not IMP_CODE_NONE and its type entry has a non-empty
// model name.
bool is_module(int code) { return code != IMP_CODE_NONE && imp_module_type(code).model[0] != '\0'; }

std::string node_text(int code, int address) {
  char buf[64];
  // %1.3d pads the address to three digits, so address 7 prints "NODE 007". An inactive node
  // prints its address left-aligned instead.
  if (is_module(code)) snprintf(buf, sizeof buf, "%s  NODE %1.3d", imp_module_type(code).model, address);
  else snprintf(buf, sizeof buf, "NODE %-3d INACTIVE", address);
  return buf;
}

std::string error_number(int e) { return std::to_string(e); }

}  // namespace

Message numbered_message(int id, const std::string& number) {
  Message m;
  m.text = fill_message(imp_string(id), {number});
  m.icon = MessageIcon::error;
  return m;
}

int network_address_count(const CImpDoc& doc) {
  // Integer division drops a partial last address. A negative channel count gives 0, and the
  // result never exceeds IMP_ADDRESSES.
  return std::clamp(doc.channel_count / IMP_CHANNELS_PER_ADDRESS, 0, IMP_ADDRESSES);
}

std::vector<NetworkLine> build_network_lines(const std::vector<uint32_t>& network, const ImpDeviceSettings& s) {
  std::vector<NetworkLine> lines;
  bool net_follows_b = false, conf_follows_b = false;
  int n = std::min(static_cast<int>(network.size()), IMP_ADDRESSES);
  for (int a = 1; a <= n; ++a) {
    int net = found_code(network[static_cast<size_t>(a - 1)]);
    int conf = configured_code(s.ModuleWord[a - 1]);
    bool net_dashes = net_follows_b, conf_dashes = conf_follows_b;
    // The address after a 35952B belongs to it on that side.
    net_follows_b = !net_dashes && net == IMP_CODE_35952B;
    conf_follows_b = !conf_dashes && conf == IMP_CODE_35952B;
    if (net_dashes && conf_dashes) continue;
    bool net_shown = net_dashes || is_module(net);
    bool conf_shown = conf_dashes || is_module(conf);
    // A line is shown only when at least one side is a dash continuation or a real module.
    if (!net_shown && !conf_shown) continue;
    std::string left = net_dashes ? std::string(kDashesAfter35952B, '-') : node_text(net, a);
    std::string right = conf_dashes ? std::string(kDashesAfter35952B, '-') : node_text(conf, a);
    lines.push_back({a, left + "\t\t" + right});
  }
  return lines;
}

bool interrogate_network(const CImpDoc& doc, bool device_enabled, bool server_local, std::vector<uint32_t>* network,
                         Message* failure, const std::function<void(const Message&)>& warn) {
  const int n = network_address_count(doc);
  network->assign(static_cast<size_t>(n), 0);
  const DocumentContext& c = doc.context();
  if (device_enabled) {
    // The running scanner keeps the codes it detected in its settings block.
    ImpDeviceSettings running{};
    if (!c.link || c.link->read_settings(c.server, doc.print_name(), &running, sizeof running) <= 0) {
      *failure = numbered_message(IDS_CANT_OPEN_PATH, error_number(errno));
      return false;
    }
    // Only the low seven bits of each running ModuleWord are copied.
    for (int a = 0; a < n; ++a) (*network)[static_cast<size_t>(a)] = running.ModuleWord[a] & 0x7F;
    return true;
  }
  // Direct polling is done only for a local server; a remote one is refused with an empty error
  // number.
  if (!server_local) {
    *failure = numbered_message(IDS_REMOTE_SNET, "");
    return false;
  }
  const ImpDeviceSettings& s = doc.settings;
  // The link layer is told how many IMPs to expect before the path is opened.
  imp_set_imp_count(n);
  int path = imp_open_path(s.InterfaceType, s.PortName, s.HostName, s.SnetNumber);
  if (path < 0) {
    *failure = numbered_message(IDS_CANT_OPEN_PATH, error_number(errno));
    return false;
  }
  auto fail = [&] {
    // errno is captured before imp_close_path can overwrite it, so the message reports the error
    // of the call that failed.
    int e = errno;
    imp_close_path(path);
    *failure = numbered_message(IDS_CANT_OPEN_PATH, error_number(e));
    return false;
  };
  if (s.InterfaceType == IMP_INTERFACE_USB && s.CheckInterfaceId) {
    const char* id = imp_interface_id(path);
    std::string connected = id ? id : "";
    std::string configured(s.InterfaceId, strnlen(s.InterfaceId, sizeof s.InterfaceId));
    // Only the first nine characters are compared, without case. A mismatch only produces a
    // warning (when warn is set), and the polling goes on.
    if (strncasecmp(connected.c_str(), configured.c_str(), 9) != 0) {
      char text[128];
      snprintf(text, sizeof text, "Connected Interface Id %s does not match Configured Interface Id %s",
               connected.c_str(), configured.c_str());
      Message m;
      m.text = text;
      m.icon = MessageIcon::warning;
      if (warn) warn(m);
    }
  }
  // Card and Ethernet interfaces get one "ST" sent up front; USB sends "ST" to each address inside
  // the loop.
  if (s.InterfaceType == IMP_INTERFACE_CARD) {
    if (imp_send_command(0, "ST") != 0) return fail();
  } else if (s.InterfaceType == IMP_INTERFACE_ETHERNET) {
    uint8_t present[IMP_ADDRESSES] = {};
    for (int a = 0; a < n; ++a) present[a] = 1;
    if (imp_send_to_present(present, "ST", 3) != 0) return fail();
  }
  uint64_t t0 = dm_GetTickCount64();
  for (int a = 1; a <= n; ++a) {
    if (s.InterfaceType == IMP_INTERFACE_USB && imp_send_command(a, "ST") != 0) return fail();
    int timeout = 2000;
    if (s.InterfaceType != IMP_INTERFACE_CARD) {
      // Non-card interfaces share one overall budget of n × 1000 ticks counted from t0, for
      // example 5000 for five addresses. Each read gets what remains, or 0 once the budget is
      // spent. A card gets a fixed 2000 per read.
      int64_t left = static_cast<int64_t>(n) * 1000 - static_cast<int64_t>(dm_GetTickCount64() - t0);
      timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    int code = 0;
    // A module that does not answer in time is shown inactive.
    if (imp_read_status(path, a - 1, &code, timeout) == 0 && code > 0 && code < 128)
      (*network)[static_cast<size_t>(a - 1)] = static_cast<uint32_t>(code) << 1;
  }
  imp_close_path(path);
  return true;
}

bool adopt_found_modules(CImpDoc& doc, const std::vector<uint32_t>& network) {
  const int n = std::min(static_cast<int>(network.size()), network_address_count(doc));
  bool changed = false;
  for (int a = 1; a <= n; ++a) {
    uint32_t found = network[static_cast<size_t>(a - 1)];
    int code = found_code(found);
    uint32_t word = doc.settings.ModuleWord[a - 1];  // packed: copied, not referenced
    // Only addresses where a module was found and no module code is configured are changed;
    // configured addresses are never overwritten.
    if (!is_module(code) || configured_code(word) != 0) continue;
    changed = true;
    doc.modified = true;
    const ImpModuleType& type = imp_module_type(code);
    int first = (a - 1) * IMP_CHANNELS_PER_ADDRESS;
    // With 20 channels per address, address 3 starts at channel 40. The reset covers the module's
    // channel count, clipped to the last channel of the addresses in range.
    int end = std::min(first + type.channels, n * IMP_CHANNELS_PER_ADDRESS);
    for (int i = first; i < end; ++i) {
      ChanRecord& r = doc.records[static_cast<size_t>(i)];
      r = ChanRecord{};
      // The 35952 class becomes digital input, the digital class becomes analogue output, and
      // every other class becomes analogue input. Then bit 0 of the digital or analogue mode is
      // set, depending on dm_ChanIsDigital.
      r.a.Type = type.module_class == IMP_CLASS_35952   ? DM_CHAN_DI
                 : type.module_class == IMP_CLASS_DIGITAL ? DM_CHAN_AO
                                                          : DM_CHAN_AI;
      if (dm_ChanIsDigital(r)) imp_digital_hw(&r)->DigitalMode |= 1u;
      else imp_analogue_hw(&r)->Mode |= 1u;
    }
    // Only the code field and the fast flag come from the found word; every other bit of the
    // configured word is kept.
    doc.settings.ModuleWord[a - 1] =
        (word & ~(IMP_MODULE_CODE_MASK | IMP_MODULE_FAST)) | (found & (IMP_MODULE_CODE_MASK | IMP_MODULE_FAST));
  }
  return changed;
}

bool calibration_target(const std::vector<uint32_t>& network, int address, std::string* model, Message* refusal) {
  refusal->icon = MessageIcon::warning;
  if (address < 1) {
    refusal->text = imp_string(IDS_NO_IMP_SELECTED);
    return false;
  }
  // An address beyond the end of the network vector is treated as code 0.
  int code = address <= static_cast<int>(network.size()) ? found_code(network[static_cast<size_t>(address - 1)]) : 0;
  if (!is_module(code)) {
    refusal->text = imp_string(IDS_IMP_NOT_ACTIVE);
    return false;
  }
  std::string name = imp_module_type(code).model;
  // Only these four model names may be calibrated.
  if (name != "35951A" && name != "35951B" && name != "35951C" && name != "35951E") {
    refusal->text = imp_string(IDS_IMP_NOT_CALIBRATABLE);
    return false;
  }
  *model = name;
  return true;
}

std::string read_usb_interface_id(const std::string& port) {
  std::string id = "Unknown";
  const ImpTransport& usb = imp_usb_transport;
  int16_t path = -1;
  // If the connect fails, path stays negative and "Unknown" is returned. Once connected, the path
  // is always disconnected, whether or not Imp_Init succeeded.
  usb.Imp_Connect(port.c_str(), &path);
  if (path < 0) return id;
  int16_t status = -1;
  usb.Imp_Init(nullptr, &status, &path);
  if (status == 0) {
    const char* reported = imp_usb_interface_id(path);
    if (reported && reported[0]) id = reported;
  }
  usb.Imp_Disconnect(&path);
  return id;
}

bool commit_interface_id(ImpDeviceSettings& s, const std::string& id, bool check) {
  std::string current(s.InterfaceId, strnlen(s.InterfaceId, sizeof s.InterfaceId));
  bool same_id = strcasecmp(current.c_str(), id.c_str()) == 0;
  // Nothing is written when both the identifier (compared without case) and the check flag already
  // match.
  if (same_id && (s.CheckInterfaceId != 0) == check) return false;
  memset(s.InterfaceId, 0, sizeof s.InterfaceId);
  // The field is zero-filled first, so an identifier shorter than nine characters leaves no old
  // bytes behind.
  memcpy(s.InterfaceId, id.data(), std::min<size_t>(id.size(), 9));
  s.CheckInterfaceId = check ? 1 : 0;
  return true;
}

}  // namespace podconf
