// The plant: S-Nets with their modules, the signals on the channels, and the
// interfaces that serve them, as read from the plant file (JSON).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace impsim {

// What a channel measures, as a function of time (seconds since start) and
// of the number of triggers the module received.
struct Signal {
  enum Kind { Constant, Ramp, Sine, Square, Noise, Thermocouple, Error, Digital, Counter };
  Kind kind = Constant;
  double value = 0.0;      // constant level, ramp start, wave centre, ambient temperature
  double amplitude = 1.0;  // wave or noise amplitude
  double period_s = 10.0;  // wave period; ramp and pattern step time
  double rate = 1.0;       // ramp slope per second; counter increment per trigger
  int error_code = 0x86;   // Error: the IMP error code the channel reports
  std::string pattern = "01";  // Digital: states, one per step

  // The reading, or (for Error) NaN; error_code tells which.
  double sample(double t, uint64_t triggers, std::mt19937& rng) const;
  bool is_error() const { return kind == Error; }
};

// Parses a signal description; throws std::runtime_error with a clear text.
// `where` names the signal in error messages ("snets[0].modules[2].channels.1").
Signal parse_signal(const nlohmann::json& j, const std::string& where = "the signal");

struct ModuleType {
  int code;
  const char* name;
  int klass;
  int channels;
};
const ModuleType* find_module_type(const std::string& name_or_code);
const ModuleType* find_module_type(int code);

struct ModuleConfig {
  int address = 0;
  const ModuleType* type = nullptr;
  std::string block_code = "0", bit_function = "00", fr_char = "0", switch_no = "01", firmware = "10";
  int retries = 0, fr_value = 0;
  int measure_ms = -1;       // -1: the plant's default
  char calibration_result = '0';
  double loop_resistance = 12.5;
  std::map<int, Signal> signals;  // channel number 1..n
};

struct SnetConfig {
  int number = 0;  // 0..3
  bool usb = false;
  std::string usb_port;  // "COMn"; empty: the first free
  std::string usb_id = "SIM00001";
  bool card = false;
  uint16_t card_address = 0xD400;
  std::vector<ModuleConfig> modules;
};

struct PlantConfig {
  int measure_ms = 50;  // default measurement time per trigger
  std::vector<SnetConfig> snets;
};

// A card I/O address as the plant file and --card give it ("0xD400", the
// whole text one 16-bit number, not 0); false when it is none.
bool parse_card_address(const std::string& text, uint16_t* address);

// Reads the plant file; throws std::runtime_error with the reason.
PlantConfig load_plant(const std::string& path);
PlantConfig parse_plant(const nlohmann::json& j);
// A plant file's whole text (`name` for the messages): one JSON document,
// nothing after it, no NUL byte.
PlantConfig parse_plant_text(const std::string& text, const std::string& name);

}  // namespace impsim
