// Writes the device folder of the example plant (examples/plant.json): the
// IMP settings on the simulator's USB port and channel records whose modes,
// scaling and alarm limits match the plant's signals.
// Usage: make_example_config <device folder> [COMn | card]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "dm/channels.h"
#include "ksp_cli.h"
#include "dm/chanrecord.h"
#include "dm/config.h"
#include "dm/xml.h"
#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/device_settings.h"
#include "imp/module_type.h"

namespace {

constexpr int kChannels = 1000;

struct Plant {
  ImpDeviceSettings settings{};
  std::vector<ChanRecord> records = std::vector<ChanRecord>(kChannels);

  void module(int address, int code, bool fast) {
    settings.ModuleWord[address - 1] = (static_cast<uint32_t>(code) << IMP_MODULE_CODE_SHIFT) | (fast ? IMP_MODULE_FAST : 0u);
  }
  ChanRecord& base(int address, int ch, int type, const char* tag, const char* description) {
    ChanRecord& r = records[static_cast<size_t>(imp_channel_index(address, ch))];
    r.a.Type = static_cast<uint8_t>(type);
    r.a.Flags = DM_AF_ENABLE;
    snprintf(r.a.Tag1, sizeof r.a.Tag1, "%.7s", tag);
    snprintf(r.a.Description1, sizeof r.a.Description1, "%.15s", description);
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"make_example_config - writes the device folder that matches examples/plant.json"};
  std::string folder_arg, interface = "COM1";
  app.add_option("folder", folder_arg, "device folder to write, e.g. <root>/CURRENT_CONFIG/IMP_1")->required();
  app.add_option("interface", interface, "the simulator's interface to use: a serial port COM1..COM255, or card")
      ->check([](const std::string& v) -> std::string {
        if (v == "card") return "";
        if (v.size() >= 4 && v.size() <= 6 && v.compare(0, 3, "COM") == 0 &&
            v.find_first_not_of("0123456789", 3) == std::string::npos && std::stoi(v.substr(3)) >= 1 &&
            std::stoi(v.substr(3)) <= 255)
          return "";
        return "not a serial port COM1..COM255 or \"card\": " + v;
      });
  ksp::cli_setup(app, "KSP_REGISTRY (the product name for the XML forms)");
  if (int code = ksp::cli_parse(app, argc, argv); code >= 0) return code;
  const char* folder = folder_arg.c_str();
  const float none = __builtin_nanf("");
  Plant p;
  memset(p.records.data(), 0, sizeof(ChanRecord) * kChannels);
  ImpDeviceSettings& s = p.settings;
  s.FastScanRate = 1000;
  s.SlowScanRate = 5000;
  s.LoopResistanceScanRate = 60000;
  // The simulator's USB interface on a COM port, or its PC card.
  const bool card = interface == "card";
  s.InterfaceType = card ? 1 : 0;
  snprintf(s.PortName, sizeof s.PortName, "%.9s", card ? "COM1" : interface.c_str());
  s.SerialSpeed = 9600;
  const uint8_t serial[4] = {0, 1, 0, 8};
  memcpy(s.SerialParameters, serial, 4);
  snprintf(s.HostName, sizeof s.HostName, ".");

  // The modules of the plant at their addresses; 1, 3 and 9 on the fast list.
  p.module(1, IMP_CODE_35951A, true);
  p.analogue(1, 1, DM_CHAN_AI, IMP_MODE_VOLTS, "SUPPLY", "Supply voltage", "V", 3.2f, 1.8f);
  p.analogue(1, 2, DM_CHAN_AI, IMP_MODE_VOLTS, "LEVEL", "Tank level", "V", 0.5f, none);
  p.analogue(1, 3, DM_CHAN_AI, 330, "FLUE", "Flue gas temp", "C", 400.0f, none);  // open circuit
  p.module(2, IMP_CODE_35951B, false);
  ChanRecord& strain = p.analogue(2, 1, DM_CHAN_AI, 640, "STRAIN", "Beam strain", "ue", 2100.0f, 1900.0f);
  strain.a.Flags |= DM_AF_SCALING_ENABLE;
  strain.a.Gain = 1.0e6f;  // volts per volt to microstrain
  p.module(3, IMP_CODE_35951C, true);
  p.analogue(3, 1, DM_CHAN_AI, 330, "ROOM", "Room temperature", "C", 22.0f, 21.0f);
  p.analogue(3, 2, DM_CHAN_AI, IMP_MODE_VOLTS, "PULSE", "Pulse input", "V", 8.0f, none);
  p.module(4, IMP_CODE_35952A, false);
  p.digital(4, 1, DM_CHAN_DI, IMP_MODE_DIGITAL_INPUT, "DOOR", "Door switch");
  p.analogue(4, 2, DM_CHAN_CI, 740, "FLOWCNT", "Flow meter count", "cnt", none, none);
  // Event capture: the module time-stamps each change of the door contact
  // itself; the scanner writes them to the event log.
  p.analogue(4, 3, DM_CHAN_CI, IMP_MODE_EVENT_CAPTURE, "DOOREV", "Door events", "cnt", none, none);
  p.module(5, IMP_CODE_35951D, false);
  ChanRecord& out = p.analogue(5, 1, DM_CHAN_AO, 1, "VALVE", "Valve setpoint", "V", none, none);
  imp_analogue_hw(&out)->Mode |= IMP_MODE_OUTPUT_SET;
  p.digital(5, 3, DM_CHAN_DI, IMP_MODE_DIGITAL_INPUT, "LIMIT", "Valve limit");
  p.module(6, IMP_CODE_35952B, false);
  p.digital(6, 1, DM_CHAN_DI, IMP_MODE_DIGITAL_INPUT, "PUMP", "Pump running");
  p.module(8, IMP_CODE_35951E, false);
  p.analogue(8, 1, DM_CHAN_AI, IMP_MODE_VOLTS, "REF", "Reference", "V", none, none);
  p.module(9, IMP_CODE_35951HJ, true);
  p.analogue(9, 1, DM_CHAN_AI, 320, "KILN", "Kiln temperature", "C", 66.0f, 62.0f);
  // Its 19th and 20th channels are digital inputs by the module's layout.
  for (int ch : {19, 20}) p.records[static_cast<size_t>(imp_channel_index(9, ch))].a.Type = DM_CHAN_DI;
  p.module(10, IMP_CODE_35951Q, false);
  p.analogue(10, 1, DM_CHAN_AI, 500, "LOOP", "Current loop", "mA", 20.0f, 4.0f);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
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
