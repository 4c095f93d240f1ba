// A sandbox with a configuration folder, a device folder IMP_1 in it and,
// on request, the IMP extension library in the KSP_BIN folder.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dm/chanrecord.h"
#include "test_env.h"

namespace ksptest {

class ConfigSandbox : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    config_ = root_ + "/CURRENT_CONFIG";
    device_ = config_ + "/IMP_1";
    std::filesystem::create_directories(device_);
    setenv("KSP_CURRENT_CONFIG", config_.c_str(), 1);
    setenv("KSP_BIN", path("nobin").c_str(), 1);
  }
  // KSP_BIN with imp_ex.so, and the XML choices in the server key.
  void use_imp_ex(const char* read_xml = "ON", const char* write_xml = "BOTH") {
    setenv("KSP_BIN", KSP_IMP_EX_DIR, 1);
    std::string body;
    if (read_xml) body += std::string("\"ReadXML\"=\"") + read_xml + "\"\n";
    if (write_xml) body += std::string("\"WriteXML\"=\"") + write_xml + "\"\n";
    write_registry(body);
  }
  // Turns the change history on (byte 1 of the configuration folder's config).
  void history_on() { write_file(config_ + "/config", std::string("\0\1", 2)); }
  std::string device_file(const std::string& name) const { return device_ + "/" + name; }
  // xmllint --schema <xsd> <file>: its exit code and output.
  int xmllint(const std::string& xsd, const std::string& file, std::string* output = nullptr) {
    std::string out = path("xmllint.out");
    std::string cmd = std::string(KSP_XMLLINT) + " --noout --schema '" + xsd + "' '" + file + "' >'" + out + "' 2>&1";
    int rc = std::system(cmd.c_str());
    if (output) *output = read_file(out);
    return rc;
  }

  std::string config_;
  std::string device_;
};

// A varied analog or digital record for channel n.
inline ChanRecord sample_record(int n, bool digital) {
  ChanRecord r{};
  r.a.Type = digital ? DM_CHAN_DI : DM_CHAN_AI;
  static const int tag_lengths[] = {8, 12, 15, 5};
  std::string tag = "T" + std::to_string(n) + std::string(20, 'x');
  tag.resize(tag_lengths[n % 4]);
  dm_SetChanTag(&r, tag.c_str());
  dm_SetChanDescription(&r, ("Channel number " + std::to_string(n) + " of the plant, long").c_str());
  if (digital) {
    r.d.Flags = DM_DF_ENABLE | DM_DF_EVENT_ENABLE | (n % 2 ? uint32_t{DM_DF_EVENT_STATE} : 0u) | DM_DF_ALARM_ENABLE |
                DM_DF_ERROR_ALARM_ENABLE;
    std::snprintf(r.d.HighStateText, sizeof r.d.HighStateText, "OPEN %d", n);
    std::snprintf(r.d.LowStateText, sizeof r.d.LowStateText, "CLOSED");
    std::snprintf(r.d.AlarmText, sizeof r.d.AlarmText, "Valve %d open", n);
    r.d.AlarmPriority = static_cast<uint8_t>(n % 200);
    r.d.AlarmDelay = static_cast<uint16_t>(n * 3);
    r.d.ErrorAlarmDelay = 7;
    r.d.Digital[0] = static_cast<uint8_t>(n);
  } else {
    r.a.Flags = DM_AF_ENABLE | DM_AF_EVENT_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_LOW_ALARM_ENABLE |
                DM_AF_SCALING_ENABLE | DM_AF_ERROR_ALARM_ENABLE | (n % 3 ? uint32_t{DM_AF_HIGH_WARNING_ENABLE} : 0u);
    dm_SetChanUnits(&r, n % 2 ? "degC" : "mbar/s");
    r.a.Gain = 0.1f * static_cast<float>(n);
    r.a.Offset = -1.0f / 3.0f;
    r.a.LowEventLimit = -5;
    r.a.HighEventLimit = 1e6f;
    r.a.HighAlarmLimit = 100.25f;
    r.a.LowAlarmLimit = -0.1f;
    r.a.SigChangeValue = 1e-20f;
    r.a.MaximumUnits = 3.4e38f;
    r.a.MinimumUnits = -1e-30f;
    r.a.HighAlarmPriority = 200;
    r.a.ErrorAlarmPriority = 3;
    r.a.ErrorAlarmDelay = 65535;
    r.a.HighAlarmDelay = static_cast<uint16_t>(n);
    std::snprintf(r.a.HighAlarmText, sizeof r.a.HighAlarmText, "Too high at %d", n);
    std::memset(r.a.LowAlarmText, 'L', sizeof r.a.LowAlarmText);  // full, no terminator
    uint32_t mode = (310u << 1) | (2u << 11) | (1u << 15);
    std::memcpy(r.a.Analogue, &mode, 4);
    float ref = 21.5f;
    std::memcpy(r.a.Analogue + 4, &ref, 4);
    std::memcpy(r.a.Analogue + 8, "K1", 2);
  }
  return r;
}

}  // namespace ksptest

namespace ksptest {

// A short, plain name for a table case in test listings.
inline std::string case_name(const std::string& text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)) && out.size() < 48) out += c;
  return out.empty() ? "empty" : out;
}

}  // namespace ksptest
