// Fuzz entry point: the bridge's settings file (`--config`, INI/TOML). A
// file taken gives settings the bridge can run with (brokers with ports in
// range, topic levels without wildcards, the queue bounds); a refused one
// says why.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "fuzz_folder.h"

namespace {

// Built once, on the first input: a fuzz folder, the settings file's path in it, and registry
// files named through environment variables, with the registry's root entry set to that folder so
// that the parser reads its registry there.
struct World {
  ksptest::FuzzFolder folder{"bridge_settings"};
  std::string file = folder.path() + "/bridge.conf";
  World() {
    const std::string reg = folder.path() + "/registry.reg";
    FILE* f = std::fopen(reg.c_str(), "w");
    if (!f) std::abort();
    std::fprintf(f, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"Root:\"=\"%s\"\n",
                 folder.path().c_str());
    std::fclose(f);
    setenv("KSP_REGISTRY", reg.c_str(), 1);
    setenv("KSP_USER_REGISTRY", (folder.path() + "/user.reg").c_str(), 1);
  }
};

bool valid_level(const std::string& s) { return bridge::valid_topic_part(s, false); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so World's setup runs only once; every input then overwrites the same settings file.
  static World w;
  FILE* f = std::fopen(w.file.c_str(), "wb");
  if (!f) std::abort();
  // An empty input leaves an empty file, which the parser still reads.
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::vector<std::string> args = {"ksp_bridge", "--config", w.file};
  std::vector<char*> argv;
  // The argv pointers point into the strings held by args, so args must outlive the parse call.
  for (std::string& a : args) argv.push_back(a.data());
  bridge::BridgeConfig c;
  std::string error;
  // Only three results pass: 0 (settings taken and checked below), -1 (refused, with a non-empty
  // reason) and 1 (passed unchecked); any other aborts.
  const int rc = bridge::parse_bridge_config(static_cast<int>(argv.size()), argv.data(), &c, &error);
  if (rc == 0) {
    if (c.brokers.empty() || !bridge::valid_topic_part(c.base, true) || !valid_level(c.client_id)) std::abort();
    for (const bridge::BrokerAddress& b : c.brokers)
      if (b.host.empty() || b.port < 1 || b.port > 65535) std::abort();
    if (c.port < 1 || c.port > 65535 || c.qos < 0 || c.qos > 2 || (c.mqtt_version != 4 && c.mqtt_version != 5))
      std::abort();
    if (c.reconnect_min_s < 1 || c.reconnect_max_s < c.reconnect_min_s || c.keepalive_s < 5) std::abort();
    if (c.alarm_queue < 1 || c.alarm_window < 1 || c.value_queue < 1) std::abort();
    if (c.sparkplug() && (!valid_level(c.sparkplug_group) || !valid_level(c.sparkplug_node))) std::abort();
    // The metrics port, unlike the others, may be -1, but nothing below that.
    if (c.metrics_port < -1 || c.metrics_port > 65535) std::abort();
    // Each broker's text reads back as the same broker.
    for (const bridge::BrokerAddress& b : c.brokers) {
      bridge::BrokerAddress back;
      std::string reason;
      // Printing a broker with text() and parsing it again must give back the same host and port.
      if (!bridge::parse_broker_address(b.text(), 1, &back, &reason) || back.host != b.host || back.port != b.port)
        std::abort();
    }
  } else if (rc == -1) {
    if (error.empty()) std::abort();
  } else if (rc != 1) {
    std::abort();
  }
  return 0;
}
