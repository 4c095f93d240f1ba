// Writes the device folder of the example plant (examples/plant.json): the
// IMP settings on the chosen interface and channel records whose modes,
// scaling and alarm limits match the plant's signals. With --copies N the
// S-Net holds N copies of the example S-Net's modules, copy k at the
// addresses 10k+1..10k+10; with --imps N it holds N IMPs at the addresses
// 1..N, the example's one-address modules in turn, every one on the fast
// list. --plant-out writes the simulator's plant file to match, with the
// example's signals or (--signals) steady or changing at every trigger.
// Usage: make_example_config <device folder> [card | COMn | host[:port]] [--copies N | --imps N]
//                            [--scan-ms MS] [--plant-in examples/plant.json --plant-out plant.json
//                            [--signals example|steady|changing]]
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "dm/channels.h"
#include "ksp_cli.h"
#include "dm/chanrecord.h"
#include "dm/config.h"
#include "dm/paths.h"
#include "dm/xml.h"
#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/device_settings.h"
#include "imp/module_type.h"

namespace {

constexpr int kChannels = 1000;
constexpr int kCopyStride = 10;  // addresses taken by one copy of the example S-Net
constexpr int kMostCopies = 50 / kCopyStride;
constexpr int kMostImps = 50;
// The example's modules by address; the 35952B at 6 takes 7 as well.
constexpr int kExampleAddresses[] = {1, 2, 3, 4, 5, 6, 8, 9, 10};
// Those of one address, which --imps repeats.
constexpr int kOneAddressModules[] = {1, 2, 3, 4, 5, 8, 9, 10};

struct Plant {
  ImpDeviceSettings settings{};
  std::vector<ChanRecord> records = std::vector<ChanRecord>(kChannels);
  int copy = 0;   // the copy being written, numbered in its tags
  int shift = 0;  // from the example's address to the one written
  bool all_fast = false;

  void module(int address, int code, bool fast) {
    address += shift;
    settings.ModuleWord[address - 1] =
        (static_cast<uint32_t>(code) << IMP_MODULE_CODE_SHIFT) | (fast || all_fast ? IMP_MODULE_FAST : 0u);
  }
  ChanRecord& base(int address, int ch, int type, const char* tag, const char* description) {
    ChanRecord& r = records[static_cast<size_t>(imp_channel_index(address + shift, ch))];
    r.a.Type = static_cast<uint8_t>(type);
    r.a.Flags = DM_AF_ENABLE;
    // Copies after the first carry their number in the tag: "SUPPL2".
    if (copy == 0)
      snprintf(r.a.Tag1, sizeof r.a.Tag1, "%.7s", tag);
    else
      snprintf(r.a.Tag1, sizeof r.a.Tag1, "%.5s%c", tag, static_cast<char>('1' + copy % 9));
    // The whole description (up to 32 bytes across its two parts).
    dm_SetChanDescription(&r, description);
    return r;
  }
  // An analogue channel with its mode, units and alarm limits (NaN: none).
  ChanRecord& analogue(int address, int ch, int type, int mode, const char* tag, const char* description,
                       const char* units, float high, float low) {
    ChanRecord& r = base(address, ch, type, tag, description);
    imp_analogue_hw(&r)->Mode = imp_with_mode_code(0, mode);
    snprintf(r.a.Units1, sizeof r.a.Units1, "%.3s", units);
    r.a.Gain = 1.0f;
    if (high == high) {
      r.a.Flags |= DM_AF_HIGH_ALARM_ENABLE;
      r.a.HighAlarmLimit = high;
      r.a.HighAlarmPriority = 2;
      snprintf(r.a.HighAlarmText, sizeof r.a.HighAlarmText, "%s high", tag);
    }
    if (low == low) {
      r.a.Flags |= DM_AF_LOW_ALARM_ENABLE;
      r.a.LowAlarmLimit = low;
      r.a.LowAlarmPriority = 2;
      snprintf(r.a.LowAlarmText, sizeof r.a.LowAlarmText, "%s low", tag);
    }
    r.a.MaximumUnits = 100.0f;
    r.a.MinimumUnits = -100.0f;
    return r;
  }
  ChanRecord& digital(int address, int ch, int type, int mode, const char* tag, const char* description) {
    ChanRecord& r = base(address, ch, type, tag, description);
    imp_digital_hw(&r)->DigitalMode = static_cast<uint32_t>(mode) << IMP_DMODE_CODE_SHIFT;
    snprintf(r.d.HighStateText, sizeof r.d.HighStateText, "ON");
    snprintf(r.d.LowStateText, sizeof r.d.LowStateText, "OFF");
    return r;
  }
};

// The interface word: "card", a serial port COM1..COM255, or the Ethernet
// interface as host[:port] (15 characters at most).
std::string check_interface(const std::string& v) {
  if (v == "card") return "";
  if (v.size() >= 4 && v.size() <= 6 && v.compare(0, 3, "COM") == 0 &&
      v.find_first_not_of("0123456789", 3) == std::string::npos) {
    const int n = std::stoi(v.substr(3));
    return n >= 1 && n <= 255 ? "" : "not a serial port COM1..COM255: " + v;
  }
  const size_t colon = v.find(':');
  const std::string host = v.substr(0, colon);
  if (v.size() > 15 || host.empty() ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos)
    return "not card, a serial port COM1..COM255 or an Ethernet host[:port] of at most 15 characters: " + v;
  if (colon != std::string::npos) {
    const std::string port = v.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(port) < 1 || std::stol(port) > 65535)
      return "not a TCP port 1..65535: " + port;
  }
  return "";
}

// The example module at `address` (one of kExampleAddresses), written at
// address + p.shift; 1, 3 and 9 are on the fast list.
void example_module(Plant& p, int address) {
  const float none = __builtin_nanf("");
  switch (address) {
    case 1:
      p.module(1, IMP_CODE_35951A, true);
      p.analogue(1, 1, DM_CHAN_AI, IMP_MODE_VOLTS, "SUPPLY", "Supply voltage", "V", 3.2f, 1.8f);
      p.analogue(1, 2, DM_CHAN_AI, IMP_MODE_VOLTS, "LEVEL", "Tank level", "V", 0.5f, none);
      p.analogue(1, 3, DM_CHAN_AI, 330, "FLUE", "Flue gas temp", "C", 400.0f, none);  // open circuit
      {
        // Scaled with an offset, in the scanner (a conversion law, where
        // CALIB.TXT gives it one, comes first).
        ChanRecord& trim = p.analogue(1, 5, DM_CHAN_AI, IMP_MODE_VOLTS, "TRIM", "Trim voltage", "V", none, 1.0f);
        trim.a.Flags |= DM_AF_SCALING_ENABLE;
        trim.a.Gain = 2.0f;
        trim.a.Offset = -3.0f;
      }
      break;
    case 2: {
      p.module(2, IMP_CODE_35951B, false);
      ChanRecord& strain = p.analogue(2, 1, DM_CHAN_AI, 640, "STRAIN", "Beam strain", "ue", 2100.0f, 1900.0f);
      strain.a.Flags |= DM_AF_SCALING_ENABLE;
      strain.a.Gain = 1.0e6f;  // volts per volt to microstrain
      break;
    }
    case 3:
      p.module(3, IMP_CODE_35951C, true);
      p.analogue(3, 1, DM_CHAN_AI, 330, "ROOM", "Room temperature", "C", 22.0f, 21.0f);
      p.analogue(3, 2, DM_CHAN_AI, IMP_MODE_VOLTS, "PULSE", "Pulse input", "V", 8.0f, none);
      break;
    case 4:
      p.module(4, IMP_CODE_35952A, false);
      p.digital(4, 1, DM_CHAN_DI, IMP_MODE_DIGITAL_INPUT, "DOOR", "Door switch");
      p.analogue(4, 2, DM_CHAN_CI, 740, "FLOWCNT", "Flow meter count", "cnt", none, none);
      // Event capture: the module time-stamps each change of the door contact
      // itself; the scanner writes them to the event log.
      p.analogue(4, 3, DM_CHAN_CI, IMP_MODE_EVENT_CAPTURE, "DOOREV", "Door events", "cnt", none, none);
      break;
    case 5: {
      // The 35951D has analogue outputs only: it is written, never read.
      p.module(5, IMP_CODE_35951D, false);
      ChanRecord& out = p.analogue(5, 1, DM_CHAN_AO, 1, "VALVE", "Valve setpoint", "V", none, none);
      imp_analogue_hw(&out)->Mode |= IMP_MODE_OUTPUT_SET;
      break;
    }
    case 6:
      p.module(6, IMP_CODE_35952B, false);
      p.digital(6, 1, DM_CHAN_DI, IMP_MODE_DIGITAL_INPUT, "PUMP", "Pump running");
      break;
    case 8:
      p.module(8, IMP_CODE_35951E, false);
      p.analogue(8, 1, DM_CHAN_AI, IMP_MODE_VOLTS, "REF", "Reference", "V", none, none);
      break;
    case 9:
      p.module(9, IMP_CODE_35951HJ, true);
      p.analogue(9, 1, DM_CHAN_AI, 320, "KILN", "Kiln temperature", "C", 66.0f, 62.0f);
      {
        // The same kiln in Fahrenheit: scaled by the module itself.
        ChanRecord& f = p.analogue(9, 2, DM_CHAN_AI, 320, "KILNF", "Kiln temperature F", "F", 160.0f, 140.0f);
        f.a.Flags |= DM_AF_SCALING_ENABLE;
        f.a.Gain = 1.8f;
        f.a.Offset = 32.0f;
      }
      // Its 19th and 20th channels are digital inputs by the module's layout.
      for (int ch : {19, 20}) p.records[static_cast<size_t>(imp_channel_index(9 + p.shift, ch))].a.Type = DM_CHAN_DI;
      break;
    case 10:
      p.module(10, IMP_CODE_35951Q, false);
      p.analogue(10, 1, DM_CHAN_AI, 500, "LOOP", "Current loop", "mA", 20.0f, 4.0f);
      break;
  }
}

// The signal of a channel the configuration reads, for --signals steady
// (a constant inside its alarm band) or changing (a new value at every
// trigger: digital inputs and events toggle, counters count, analogue
// values step by a ten-thousandth of their level, staying in the band for
// the first thousand triggers).
nlohmann::json plant_signal(const ChanRecord& r, bool changing) {
  using nlohmann::json;
  const bool digital = r.a.Type == DM_CHAN_DI ||
                       (r.a.Type == DM_CHAN_CI && imp_mode_code(imp_analogue_hw(&r)->Mode) == IMP_MODE_EVENT_CAPTURE);
  if (digital) return changing ? json{{"signal", "digital"}, {"pattern", "01"}, {"period_s", 0}} : json(0);
  if (r.a.Type == DM_CHAN_CI) return changing ? json{{"signal", "counter"}, {"rate", 1}} : json(0);
  const bool high = (r.a.Flags & DM_AF_HIGH_ALARM_ENABLE) != 0, low = (r.a.Flags & DM_AF_LOW_ALARM_ENABLE) != 0;
  double centre = high && low ? (r.a.HighAlarmLimit + r.a.LowAlarmLimit) / 2.0
                  : high      ? r.a.HighAlarmLimit / 2.0
                  : low       ? r.a.LowAlarmLimit * 2.0
                              : 1.0;
  if ((r.a.Flags & DM_AF_SCALING_ENABLE) && r.a.Gain != 0) centre = (centre - r.a.Offset) / r.a.Gain;  // the module's units
  if (!changing) return centre;
  return json{{"signal", "counter"}, {"value", centre}, {"rate", centre != 0 ? std::fabs(centre) * 1e-4 : 1e-4}};
}

// The simulator's plant to match: S-Net 0 of `in` with its modules at the
// addresses `placed` gives (written address, example address), and the
// example's signals or those of plant_signal for every channel the
// configuration reads. S-Net 0 gets the USB port of a device on USB, and
// no port name otherwise.
int write_plant(const std::string& in, const std::string& out, const std::vector<std::pair<int, int>>& placed,
                const std::string& signals, const Plant& p, const std::string& usb_port) {
  std::ifstream src(in);
  nlohmann::json plant = nlohmann::json::parse(src, nullptr, false);
  if (plant.is_discarded() || !plant.contains("snets") || !plant["snets"].is_array() || plant["snets"].empty()) {
    fprintf(stderr, "make_example_config: %s is not a plant file with S-Nets\n", in.c_str());
    return -1;
  }
  nlohmann::json& snet = plant["snets"][0];
  const nlohmann::json one = snet["modules"];
  nlohmann::json modules = nlohmann::json::array();
  for (const auto& [address, example] : placed)
    for (nlohmann::json m : one) {
      if (!m.contains("address") || !m["address"].is_number_integer() || m["address"].get<int>() != example)
        continue;
      m["address"] = address;
      if (signals != "example") {
        m["channels"] = nlohmann::json::object();
        for (int ch = 1; ch <= IMP_CHANNELS_PER_ADDRESS; ++ch) {
          const ChanRecord& r = p.records[static_cast<size_t>(imp_channel_index(address, ch))];
          if (r.a.Tag1[0] && (r.a.Type == DM_CHAN_AI || r.a.Type == DM_CHAN_DI || r.a.Type == DM_CHAN_CI))
            m["channels"][std::to_string(ch)] = plant_signal(r, signals == "changing");
        }
      }
      modules.push_back(m);
    }
  snet["modules"] = modules;
  // A device on the card or on Ethernet leaves the USB port unnamed: the
  // simulator takes the first free one, so that the simulators of several
  // such devices do not all ask for the example's COM1 (a port held by one
  // simulator is refused to the next).
  if (!usb_port.empty())
    snet["usb"]["port"] = usb_port;
  else if (snet.contains("usb") && snet["usb"].is_object())
    snet["usb"].erase("port");
  std::ofstream dst(out);
  dst << plant.dump(2) << "\n";
  dst.close();
  if (!dst) {
    fprintf(stderr, "make_example_config: cannot write %s: %s\n", out.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"make_example_config - writes the device folder that matches examples/plant.json"};
  std::string folder_arg, interface = "COM1", plant_in, plant_out, signals = "example";
  int copies = 1, imps = 0, scan_ms = 1000;
  app.add_option("folder", folder_arg, "device folder to write, e.g. <root>/CURRENT_CONFIG/IMP_1")->required();
  app.add_option("interface", interface,
                 "the simulator's interface to use: card, a serial port COM1..COM255, or Ethernet host[:port]")
      ->check(check_interface);
  auto* copies_option =
      app.add_option("--copies", copies, "copies of the example S-Net's modules on the S-Net (10 addresses each)")
          ->check(CLI::Range(1, kMostCopies));
  app.add_option("--imps", imps,
                 "N IMPs at the addresses 1..N instead: the example's one-address modules in turn, all on the fast "
                 "list")
      ->check(CLI::Range(1, kMostImps))
      ->excludes(copies_option);
  app.add_option("--scan-ms", scan_ms, "the fast scan period in ms (1000 by default)")->check(CLI::Range(10, 60000));
  app.add_option("--plant-in", plant_in, "the example plant file to copy (examples/plant.json)");
  auto* plant_out_option =
      app.add_option("--plant-out", plant_out, "write the simulator's plant file of the copies here")
          ->needs("--plant-in");
  app.add_option("--signals", signals,
                 "the plant file's signals: those of the example, steady (nothing changes), or changing (every "
                 "value read changes at every trigger)")
      ->check(CLI::IsMember({"example", "steady", "changing"}))
      ->needs(plant_out_option);
  ksp::cli_setup(app, "KSP_REGISTRY (the product name for the XML forms)");
  if (int code = ksp::cli_parse(app, argc, argv); code >= 0) return code;
  const bool usb = interface.size() >= 4 && interface.size() <= 6 && interface.compare(0, 3, "COM") == 0 &&
                   interface.find_first_not_of("0123456789", 3) == std::string::npos;
  const char* folder = folder_arg.c_str();
  Plant p;
  memset(p.records.data(), 0, sizeof(ChanRecord) * kChannels);
  ImpDeviceSettings& s = p.settings;
  s.FastScanRate = scan_ms;
  s.SlowScanRate = std::max(5000, scan_ms);
  s.LoopResistanceScanRate = std::max(60000, scan_ms);
  // The simulator's USB interface on a COM port, its PC card, or its
  // Ethernet interface.
  const bool card = interface == "card";
  s.InterfaceType = card ? 1 : usb ? 0 : 2;
  snprintf(s.PortName, sizeof s.PortName, "%.9s", usb ? interface.c_str() : "COM1");
  s.SerialSpeed = 9600;
  const uint8_t serial[4] = {0, 1, 0, 8};
  memcpy(s.SerialParameters, serial, 4);
  snprintf(s.HostName, sizeof s.HostName, "%.15s", s.InterfaceType == 2 ? interface.c_str() : ".");

  // (written address, example address) of every module.
  std::vector<std::pair<int, int>> placed;
  if (imps > 0) {
    p.all_fast = true;
    constexpr int kKinds = static_cast<int>(std::size(kOneAddressModules));
    for (int i = 0; i < imps; ++i) {
      const int example = kOneAddressModules[i % kKinds];
      p.copy = i / kKinds;
      p.shift = i + 1 - example;
      example_module(p, example);
      placed.emplace_back(i + 1, example);
    }
  } else {
    for (p.copy = 0; p.copy < copies; ++p.copy) {
      p.shift = p.copy * kCopyStride;
      for (int example : kExampleAddresses) {
        example_module(p, example);
        placed.emplace_back(example + p.shift, example);
      }
    }
  }
  if (!plant_out.empty() && write_plant(plant_in, plant_out, placed, signals, p, usb ? interface : "") != 0) return 1;

  // The device folder with the group's modes, as the programs make it.
  if (dm_MakeFolders(folder) != 0) {
    fprintf(stderr, "make_example_config: cannot make %s: %s\n", folder, strerror(errno));
    return 1;
  }
  uint8_t auto_enable = 1;
  // The output-saving settings too ("saveconfig"): the configuration
  // program reads them and refuses a folder without them.
  uint8_t save_outputs = 0, save_by_tag = 0;
  uint32_t save_rate = 10000;
  if (dm_WriteConfig(nullptr, folder, &s, sizeof s, nullptr, 0, nullptr, &auto_enable, &save_outputs, &save_by_tag,
                     &save_rate) != 0) {
    fprintf(stderr, "make_example_config: cannot write the configuration in %s: %s %s\n", folder, strerror(errno),
            dm_GetXmlErrorText());
    return 1;
  }
  if (dm_WriteChannels(nullptr, folder, DM_CHAN_AI, p.records.data(), 0, kChannels, nullptr, 0, nullptr) != 0) {
    fprintf(stderr, "make_example_config: cannot write the channels in %s: %s %s\n", folder, strerror(errno),
            dm_GetXmlErrorText());
    return 1;
  }
  return 0;
}
