// Reading the plant file and sampling the channel signals.
#include "plant.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace impsim {

namespace {

// Turns a plant file's JSON text into a PlantConfig, and gives each channel signal its value at a
// moment. load_plant reads the file, parse_plant_text refuses NUL bytes and parses the JSON, and
// parse_plant walks the S-Nets, handing each module to parse_module and each channel to
// parse_signal. Every object is checked against its list of allowed keys. The helpers num, integer
// and text return the caller's default when a key is absent and throw when it is present but of
// the wrong kind. Every failure throws std::runtime_error through bad, with a message naming the
// place, and module types are looked up in a fixed table by code or by name.
const ModuleType kTypes[] = {
    {1, "35951A", 0, 20}, {2, "35951B", 0, 10},  {3, "35951C", 0, 20},    {4, "35952A", 1, 20},  {11, "35951D", 2, 4},
    {18, "35952B", 1, 32}, {25, "35951E", 0, 20}, {30, "35951H/1J", 0, 20}, {40, "35951Q", 0, 20},
};

// The same bound limits the plant-wide "measure_ms" and each module's own.
constexpr int kMaxMeasureMs = 600000;  // measurement time per trigger: at most ten minutes

// Every parse error passes through here, so callers only need to catch std::runtime_error.
[[noreturn]] void bad(const std::string& what) { throw std::runtime_error(what); }

// A key as a message may show it: bytes outside printable ASCII as \xNN.
std::string shown(const std::string& key) {
  std::string out;
  for (unsigned char c : key) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      // Each byte outside the printable range becomes four characters, e.g. byte 0x0A becomes
      // "\x0A"; the 8-byte buffer holds those four and the NUL.
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// A present key that is not a number throws instead of falling back; integer and floating JSON
// numbers both come back as double.
double num(const nlohmann::json& j, const char* key, double fallback) {
  if (!j.contains(key)) return fallback;
  if (!j[key].is_number()) bad(std::string("\"") + key + "\" must be a number");
  return j[key].get<double>();
}

// A whole number within [lo, hi] (a JSON number such as 3 or 3.0).
int integer(const nlohmann::json& j, const char* key, int fallback, int lo, int hi) {
  if (!j.contains(key)) return fallback;
  // The fallback 0 is never used here, since the key is known to be present.
  double v = num(j, key, 0);
  // Range is checked before the cast, so the int conversion always fits; e.g. 3.5 fails the floor
  // test and 256 with hi 255 fails the range test.
  if (!(v >= lo && v <= hi) || v != std::floor(v))
    bad(std::string("\"") + key + "\" must be a whole number in " + std::to_string(lo) + ".." + std::to_string(hi));
  return static_cast<int>(v);
}

// A width of 0 allows any length; otherwise the length must match exactly, e.g. width 2 rejects
// "0" for "bit_function".
std::string text(const nlohmann::json& j, const char* key, const std::string& fallback, size_t width) {
  if (!j.contains(key)) return fallback;
  if (!j[key].is_string()) bad(std::string("\"") + key + "\" must be a string");
  std::string s = j[key].get<std::string>();
  if (width && s.size() != width) bad(std::string("\"") + key + "\" must have " + std::to_string(width) + " characters");
  return s;
}

}  // namespace

// Linear search of the table; nullptr for a code it does not hold.
const ModuleType* find_module_type(int code) {
  for (const auto& t : kTypes)
    if (t.code == code) return &t;
  return nullptr;
}

// Full names match exactly first, so "35951H/1J" is found in the loop and only the two short forms
// reach the special case.
const ModuleType* find_module_type(const std::string& s) {
  for (const auto& t : kTypes)
    if (s == t.name) return &t;
  // Short forms: "1J" / "35951H" for the 35951H/1J.
  if (s == "35951H" || s == "35951J") return find_module_type(30);
  return nullptr;
}

double Signal::sample(double t, uint64_t triggers, std::mt19937& rng) const {
  constexpr double kTwoPi = 6.283185307179586;
  // Only the Noise and Thermocouple cases draw from rng, so the other kinds leave the random
  // sequence unchanged.
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  switch (kind) {
    case Constant:
      return value;
    case Ramp:
      return value + rate * t;
    case Sine:
      // A period of zero or less falls back to 1 s, so the division never divides by zero.
      return value + amplitude * std::sin(kTwoPi * t / (period_s > 0 ? period_s : 1.0));
    case Square:
      // With a 10 s period, t = 3 gives fmod 3 < 5 and so +amplitude; t = 7 gives -amplitude.
      return value + (std::fmod(t, period_s > 0 ? period_s : 1.0) < period_s / 2 ? amplitude : -amplitude);
    case Noise:
      return value + amplitude * uni(rng);
    case Thermocouple:
      // An ambient temperature drifting slowly, with a little sensor noise.
      return value + amplitude * std::sin(kTwoPi * t / (period_s > 0 ? period_s : 600.0)) + 0.02 * uni(rng);
    case Error:
      // NaN marks the failed reading; the caller takes the reported code from error_code.
      return std::nan("");
    case Digital: {
      if (pattern.empty()) return 0.0;
      const double n = static_cast<double>(pattern.size());
      // The step within the pattern; a period too short to count steps in
      // stays on the first.
      double step = period_s > 0 ? std::fmod(std::floor(t / period_s), n) : std::fmod(static_cast<double>(triggers), n);
      // A non-finite step (e.g. from an infinite t) falls back to the first state.
      if (!(step >= 0 && step < n)) step = 0;
      return pattern[static_cast<size_t>(step)] == '1' ? 1.0 : 0.0;
    }
    case Counter:
      // Value 100 and rate 1 after 5 triggers give 105.
      return value + rate * static_cast<double>(triggers);
  }
  // Reached only if kind holds a value outside the enum.
  return 0.0;
}

// A misspelt key ("chanels") would otherwise leave a default in place
// without a word: every object takes only the keys it knows.
void known_keys(const nlohmann::json& j, const std::string& where, std::initializer_list<const char*> keys) {
  // Each key is compared against every allowed name; an empty `where` names the top-level object.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) bad("unknown key \"" + it.key() + "\" in " + (where.empty() ? "the plant" : where));
  }
}

Signal parse_signal(const nlohmann::json& j, const std::string& where) {
  Signal s;
  // A bare number is shorthand for a constant at that level, with every other field at its
  // default.
  if (j.is_number()) {
    s.value = j.get<double>();
    return s;
  }
  if (!j.is_object()) bad("a signal must be a number or an object");
  known_keys(j, where, {"signal", "value", "amplitude", "period_s", "rate", "code", "pattern"});
  static const std::map<std::string, Signal::Kind> kinds = {
      {"constant", Signal::Constant}, {"ramp", Signal::Ramp},           {"sine", Signal::Sine},
      {"square", Signal::Square},     {"noise", Signal::Noise},         {"thermocouple", Signal::Thermocouple},
      {"error", Signal::Error},       {"digital", Signal::Digital},     {"counter", Signal::Counter},
  };
  // Without a "signal" key the kind is constant.
  std::string kind = text(j, "signal", "constant", 0);
  auto it = kinds.find(kind);
  if (it == kinds.end()) bad("unknown signal \"" + kind + "\"");
  s.kind = it->second;
  // These defaults are set before the explicit keys are read, so {"signal": "thermocouple"} alone
  // swings 0.5 around 21.5 over 600 s, while any given key overrides its default.
  if (s.kind == Signal::Thermocouple) {
    s.value = 21.5;
    s.amplitude = 0.5;
    s.period_s = 600.0;
  }
  // A digital signal defaults to period 0, so its states step with the trigger count unless
  // "period_s" is given.
  if (s.kind == Signal::Digital) s.period_s = 0.0;
  s.value = num(j, "value", s.value);
  s.amplitude = num(j, "amplitude", s.amplitude);
  s.period_s = num(j, "period_s", s.period_s);
  s.rate = num(j, "rate", s.rate);
  if (j.contains("code")) {
    double c = num(j, "code", 0);
    // The code is refused outside 0x81..0xFF before it is stored.
    if (c < 0x81 || c > 0xFF) bad("an error code lies in 0x81..0xFF (129..255)");
    s.error_code = static_cast<int>(c);
  }
  s.pattern = text(j, "pattern", s.pattern, 0);
  // An empty pattern passes this check, and sample then returns 0 for it.
  for (char c : s.pattern)
    if (c != '0' && c != '1') bad("a digital pattern holds only 0 and 1");
  return s;
}

static ModuleConfig parse_module(const nlohmann::json& j, const std::string& where) {
  if (!j.is_object()) bad("a module must be an object");
  known_keys(j, where,
             {"address", "type", "block_code", "bit_function", "fr", "switch", "firmware", "retries", "fr_value",
              "measure_ms", "calibration_result", "loop_resistance", "channels"});
  ModuleConfig m;
  // An absent address reads as 0 and so fails the 1..50 check, which makes the key required in
  // effect.
  double a = num(j, "address", 0);
  if (a < 1 || a > 50 || a != static_cast<int>(a)) bad("a module address lies in 1..50");
  m.address = static_cast<int>(a);
  if (!j.contains("type")) bad("module " + std::to_string(m.address) + " has no \"type\"");
  const auto& type = j["type"];
  // A numeric type must be a whole number in 0..255 before the lookup; any JSON kind other than
  // number or string looks up "", which matches no name, and ends in "unknown type".
  if (type.is_number()) {
    double code = type.get<double>();
    m.type = code >= 0 && code <= 255 && code == std::floor(code) ? find_module_type(static_cast<int>(code)) : nullptr;
  } else {
    m.type = find_module_type(type.is_string() ? type.get<std::string>() : "");
  }
  if (!m.type) bad("module " + std::to_string(m.address) + ": unknown type");
  // The fixed widths: block code 1, bit function 2, fr 1, switch 2, firmware 2 characters.
  m.block_code = text(j, "block_code", m.block_code, 1);
  m.bit_function = text(j, "bit_function", m.bit_function, 2);
  m.fr_char = text(j, "fr", m.fr_char, 1);
  m.switch_no = text(j, "switch", m.switch_no, 2);
  m.firmware = text(j, "firmware", m.firmware, 2);
  m.retries = integer(j, "retries", 0, 0, 255);
  m.fr_value = integer(j, "fr_value", 0, 0, 255);
  // -1 is allowed here and keeps the plant's default measurement time.
  m.measure_ms = integer(j, "measure_ms", -1, -1, kMaxMeasureMs);
  // The single character of the one-character string.
  m.calibration_result = text(j, "calibration_result", "0", 1)[0];
  m.loop_resistance = num(j, "loop_resistance", m.loop_resistance);
  if (j.contains("channels")) {
    const auto& ch = j["channels"];
    if (!ch.is_object()) bad("\"channels\" must be an object keyed by channel number");
    for (auto it = ch.begin(); it != ch.end(); ++it) {
      // Only plain decimal numbers: "1e999" or "2" followed by other
      // characters name no channel.
      const std::string& key = it.key();
      // At most three digits keeps atoi in range; "07" names channel 7, while "1e2" or "" gives 0
      // and is refused below.
      const bool digits = !key.empty() && key.size() <= 3 && key.find_first_not_of("0123456789") == std::string::npos;
      const int n = digits ? std::atoi(key.c_str()) : 0;
      // The key may hold any bytes, so it is escaped through shown before going into the message.
      if (n < 1 || n > m.type->channels) bad("module " + std::to_string(m.address) + ": no channel " + shown(key));
      m.signals[n] = parse_signal(it.value(), where + ".channels." + it.key());
    }
  }
  return m;
}

PlantConfig parse_plant(const nlohmann::json& j) {
  if (!j.is_object()) bad("the plant must be a JSON object");
  // The top level takes only "measure_ms" and "snets".
  known_keys(j, "", {"measure_ms", "snets"});
  PlantConfig p;
  p.measure_ms = integer(j, "measure_ms", p.measure_ms, 0, kMaxMeasureMs);
  if (!j.contains("snets") || !j["snets"].is_array()) bad("the plant needs an array \"snets\"");
  for (size_t si = 0; si < j["snets"].size(); ++si) {
    const auto& sj = j["snets"][si];
    const std::string where = "snets[" + std::to_string(si) + "]";
    if (!sj.is_object()) bad("an S-Net must be an object");
    known_keys(sj, where, {"number", "usb", "card", "modules"});
    SnetConfig s;
    // An absent "number" means S-Net 0.
    double n = num(sj, "number", 0);
    if (n < 0 || n > 3) bad("an S-Net number lies in 0..3");
    s.number = static_cast<int>(n);
    // Only S-Nets parsed earlier are in p.snets, so each duplicate is caught at its second
    // appearance.
    for (const auto& other : p.snets)
      if (other.number == s.number) bad("S-Net " + std::to_string(s.number) + " is described twice");
    if (sj.contains("usb")) {
      const auto& u = sj["usb"];
      if (!u.is_object()) bad("\"usb\" must be an object");
      known_keys(u, where + ".usb", {"port", "id"});
      // The presence of a "usb" object turns USB on, even with no keys inside it.
      s.usb = true;
      s.usb_port = text(u, "port", "", 0);
      s.usb_id = text(u, "id", s.usb_id, 0);
      if (!s.usb_port.empty() && (s.usb_port.size() > 21 || s.usb_port.find('/') != std::string::npos))
        bad("a port name has at most 21 characters and no '/'");
    }
    if (sj.contains("card")) {
      // The card can serve only one S-Net in the whole plant.
      for (const auto& other : p.snets)
        if (other.card) bad("only one S-Net can be served by the card");
      const auto& c = sj["card"];
      if (!c.is_object()) bad("\"card\" must be an object");
      known_keys(c, where + ".card", {"address"});
      s.card = true;
      if (!parse_card_address(text(c, "address", "0xD400", 0), &s.card_address))
        bad("a card address is a 16-bit number such as \"0xD400\"");
    }
    if (sj.contains("modules")) {
      if (!sj["modules"].is_array()) bad("\"modules\" must be an array");
      for (size_t mi = 0; mi < sj["modules"].size(); ++mi) {
        ModuleConfig m = parse_module(sj["modules"][mi], where + ".modules[" + std::to_string(mi) + "]");
        // A module of more than 20 channels takes its address and the next.
        auto span = [](const ModuleConfig& c) { return c.type->channels > 20 ? 2 : 1; };
        if (m.address + span(m) - 1 > 50)
          bad("module " + std::to_string(m.address) + " needs address " + std::to_string(m.address + 1) +
              ", beyond 50");
        for (const auto& other : s.modules)
          if (m.address < other.address + span(other) && other.address < m.address + span(m))
            bad("address " + std::to_string(std::max(m.address, other.address)) + " is taken");
        s.modules.push_back(m);
      }
    }
    // The S-Net is added only after its modules, so the duplicate and card checks for later S-Nets
    // see it.
    p.snets.push_back(s);
  }
  return p;
}

bool parse_card_address(const std::string& text, uint16_t* address) {
  // The whole text is the number: "1e999xD400" is no address.
  char* end = nullptr;
  errno = 0;
  // Base 0 takes "0x" as hex, a leading 0 as octal and otherwise decimal: "0xD400" gives 54272,
  // "012" gives 10.
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // The first-character digit test refuses leading spaces and signs, which strtoul would accept;
  // the address is written only on success.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || errno != 0 || v == 0 ||
      v > 0xFFFF)
    return false;
  *address = static_cast<uint16_t>(v);
  return true;
}

PlantConfig load_plant(const std::string& path) {
  // Binary mode passes the bytes through unchanged, so the NUL check below sees them all.
  std::ifstream in(path, std::ios::binary);
  if (!in) bad("cannot open the plant file " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_plant_text(text, path);
}

PlantConfig parse_plant_text(const std::string& text, const std::string& name) {
  // The JSON reader would stop at a NUL byte and take what came before.
  if (text.find('\0') != std::string::npos) bad(name + ": a NUL byte in the plant file");
  nlohmann::json j;
  try {
    // The last argument makes the reader skip comments in the plant file.
    j = nlohmann::json::parse(text, nullptr, true, true);
  } catch (const nlohmann::json::exception& e) {
    // JSON errors are rethrown as runtime_error with the file name in front, so callers catch a
    // single type.
    bad(name + ": " + e.what());
  }
  return parse_plant(j);
}

}  // namespace impsim
