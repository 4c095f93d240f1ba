// The example plant as a plant engineer runs it: the shipped plant file,
// the device folder make_example_config writes for it and the shipped
// device list, on each interface. Every channel of every module must come
// valid, the channels the plant makes faulty on purpose must show exactly
// their fault, and the device must scan again after it was disabled and
// enabled through each request transport, each request on a connection of
// its own that closes right after.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "dm/channels.h"
#include "dm/chanrecord.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "field_world.h"
#include "imp/chan_hw.h"
#include "imp/module_type.h"
#include "process.h"

namespace {

using fieldtest::TableLook;

const std::string kExamples = KSP_SOURCE_DIR "/examples";

class ExamplePlant : public fieldtest::FieldWorld, public ::testing::WithParamInterface<const char*> {
 protected:
  // The interface word make_example_config takes for this run.
  std::string interface_word() const {
    const std::string p = GetParam();
    return p == "Ethernet" ? own_address() : p == "Usb" ? "COM1" : "card";
  }
  // Channels the plant file makes faulty: channel index and IMP error code.
  std::map<int, int> faulty(const nlohmann::json& plant) const {
    std::map<int, int> out;
    for (const auto& m : plant["snets"][0]["modules"]) {
      if (!m.contains("channels")) continue;
      for (const auto& [ch, signal] : m["channels"].items())
        if (signal.is_object() && signal.value("signal", "") == "error")
          out[imp_channel_index(m["address"].get<int>(), std::stoi(ch))] = signal["code"].get<int>();
    }
    return out;
  }
  // The channels the device's configuration enables.
  std::vector<int> configured() {
    std::vector<int> out;
    size_t length = 0;
    void* conf = dm_ShmOpen("dm_AI_conf", &length);
    if (!conf) return out;
    const size_t n = static_cast<const TableHeader*>(conf)->data_size / DM_CHAN_RECORD_SIZE;
    for (size_t i = 0; i < n; ++i) {
      ChanRecord r;
      memcpy(&r, dm_TableData(conf) + DM_CHAN_RECORD_SIZE * i, sizeof r);
      if (dm_ChanIsEnabled(r)) out.push_back(static_cast<int>(i));
    }
    munmap(conf, length);
    return out;
  }
  // Every configured channel valid but the faulty ones, which are not.
  std::string unlike_the_plant(const TableLook& l, const std::vector<int>& channels, const std::map<int, int>& bad) {
    if (!l.present) return "no AI table";
    std::string out;
    for (int g : channels)
      if (l.valid(g) == (bad.count(g) != 0)) out += " AI" + std::to_string(g + 1) + (l.valid(g) ? " valid" : " not valid");
    return out;
  }
  // A program of the build with its arguments: its output and exit status.
  std::string run(const std::string& command, int* status) {
    const std::string out = path("run.out");
    *status = system((bin_dir() + "/" + command + " > " + out + " 2>&1").c_str());
    return ksptest::read_file(out);
  }
  // The port a transport logged in kspd's log after `marker`.
  int logged_port(const std::string& marker, const std::string& separator) {
    int port = 0;
    ksptest::eventually([&] {
      const std::string log = ksptest::read_file(path("kspd.log"));
      const size_t at = log.find(marker);
      if (at != std::string::npos) port = atoi(log.c_str() + log.find(separator, at + marker.size()) + separator.size());
      return port > 0;
    });
    return port;
  }
};

TEST_P(ExamplePlant, EveryChannelComesAndTheDeviceScansAgainAfterEachTransportSwitchedIt) {
  // The plant file and the device folder, as plant.sh makes them.
  const std::string plant_file = path("example-plant.json");
  int status = -1;
  const std::string made = run("make_example_config " + config_ + "/IMP_1 " + interface_word() + " --plant-in " +
                                   kExamples + "/plant.json --plant-out " + plant_file,
                               &status);
  ASSERT_EQ(status, 0) << made;
  const nlohmann::json plant = nlohmann::json::parse(ksptest::read_file(plant_file));
  start_sim(plant.dump());

  // The request transports: TLS and SOAP over https, each with a client
  // certificate of the plant's CA, and the local socket.
  const std::string certs = path("certs");
  ASSERT_EQ(kspctl("make-certs " + certs).find("rror"), std::string::npos);
  write_registry("\"TlsCaFile\"=\"" + certs + "/ca.pem\"\n\"TlsCertFile\"=\"" + certs + "/client.pem\"\n\"TlsKeyFile\"=\"" +
                 certs + "/client.key\"\n\"IMP_1_Debug\"=\"ON\"\n\"IMP_1_DebugType\"=\"FILE\"\n\"IMP_1_DebugFile\"=\"" +
                 path("debug.log") + "\"\n");
  start_server(ksptest::read_file(kExamples + "/config/DEVCAP.TXT"),
               {"--tls-cert", certs + "/server.pem", "--tls-key", certs + "/server.key", "--tls-ca", certs + "/ca.pem",
                "--tls-port", "0", "--soap-port", "0", "--soap-https"});
  const int tls = logged_port("TLS requests served on ", " port ");
  const int soap = logged_port("SOAP requests served at https://127.0.0.1", ":");
  ASSERT_GT(tls, 0) << server_log();
  ASSERT_GT(soap, 0) << server_log();

  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  const std::vector<int> channels = configured();
  const std::map<int, int> bad = faulty(plant);
  ASSERT_FALSE(channels.empty());
  for (const auto& [g, code] : bad) ASSERT_NE(std::find(channels.begin(), channels.end(), g), channels.end()) << g;
  auto as_the_plant_says = [&] {
    std::string last;
    const bool met = watch("AI", [&](const TableLook& l) {
      last = unlike_the_plant(l, channels, bad);
      return last.empty();
    }, 60000);
    return met ? std::string() : last;
  };
  std::string wrong = as_the_plant_says();
  ASSERT_EQ(wrong, "") << server_log() << kspctl("table AI --configured");
  // A faulty channel shows its own fault: the device's error text names
  // the channel and the module's error code in words.
  const std::map<int, std::string> fault_text = {{131, "Out of range"}, {134, "Open circuit"}};
  for (const auto& [g, code] : bad) {
    ASSERT_TRUE(fault_text.count(code)) << "no words for error code " << code << " in this test";
    const std::string expected = "AI" + std::to_string(g + 1) + " - " + fault_text.at(code);
    std::string devices;
    EXPECT_TRUE(ksptest::eventually([&] { return (devices = kspctl("devices")).find(expected) != std::string::npos; },
                                    30000))
        << expected << "\n" << devices;
  }

  struct Transport {
    const char* name;
    std::string server;
  } transports[] = {
      {"local socket", "."},
      {"TLS", "tcp://localhost:" + std::to_string(tls)},
      {"SOAP", "https://localhost:" + std::to_string(soap)},
  };
  for (const auto& t : transports) {
    SCOPED_TRACE(t.name);
    const pid_t before = scanner(0);
    const std::string off = kspctl("--server " + t.server + " disable IMP_1");
    ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) == 0; }, 30000)) << off << server_log();
    const std::string on = kspctl("--server " + t.server + " enable IMP_1");
    // The connection that asked has closed: the scanner it started must
    // keep running and publish fresh passes.
    pid_t after = 0;
    ASSERT_TRUE(ksptest::eventually([&] { return (after = scanner(0)) > 0 && after != before; }, 30000))
        << on << server_log();
    ASSERT_TRUE(fresh("AI", 0, 2)) << on << server_log();
    EXPECT_EQ(scanner(0), after) << "the scanner started on request ended: " << server_log();
    wrong = as_the_plant_says();
    EXPECT_EQ(wrong, "") << server_log();
  }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ExamplePlant, ::testing::Values("Usb", "Card", "Ethernet"),
                         [](const auto& info) { return std::string(info.param); });

// The value of every analogue input is the plant file's signal converted
// as the channel's configuration says: its conversion law from CALIB.TXT,
// then its linear scaling (done by the module itself on a 35951H/1J), for
// every module type of the example on each interface.
TEST_P(ExamplePlant, EveryInputShowsItsSignalConvertedAsConfigured) {
  const std::string plant_file = path("steady-plant.json");
  const std::string folder = config_ + "/IMP_1";
  int status = -1;
  const std::string made = run("make_example_config " + folder + " " + interface_word() + " --signals steady --plant-in " +
                                   kExamples + "/plant.json --plant-out " + plant_file,
                               &status);
  ASSERT_EQ(status, 0) << made;
  const nlohmann::json plant = nlohmann::json::parse(ksptest::read_file(plant_file));
  // A conversion law on the tank level (address 1, channel 2): 2 r + 1.
  const int level = imp_channel_index(1, 2);
  std::vector<ChanRecord> records(IMP_MAX_CHANNELS);
  ASSERT_EQ(dm_ReadChannels(folder.c_str(), DM_CHAN_AI, records.data(), 0, IMP_MAX_CHANNELS, nullptr, 0, nullptr), 0);
  imp_analogue_hw(&records[static_cast<size_t>(level)])->Mode |= IMP_MODE_LAW;
  memcpy(imp_analogue_hw(&records[static_cast<size_t>(level)])->LawName, "pt1", 3);
  ASSERT_EQ(dm_WriteChannels(nullptr, folder.c_str(), DM_CHAN_AI, &records[static_cast<size_t>(level)], level, 1, nullptr,
                             0, nullptr),
            0);
  ksptest::write_file(folder + "/CALIB.TXT", "PT1 1 2 0 0 0 0\n");
  start_sim(plant.dump());
  start_server(ksptest::read_file(kExamples + "/config/DEVCAP.TXT"));
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();

  // The table of expectations: module type, channel, engineering value.
  struct Expected {
    int g;
    std::string type;
    double value;
  };
  std::vector<Expected> table;
  size_t length = 0;
  void* conf = dm_ShmOpen("dm_AI_conf", &length);
  ASSERT_NE(conf, nullptr);
  for (const auto& m : plant["snets"][0]["modules"]) {
    const int address = m["address"].get<int>();
    for (const auto& [ch, signal] : m["channels"].items()) {
      const int g = imp_channel_index(address, std::stoi(ch));
      ChanRecord r;
      memcpy(&r, dm_TableData(conf) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(g), sizeof r);
      if (!dm_ChanIsEnabled(r) || r.a.Type != DM_CHAN_AI) continue;
      ASSERT_TRUE(signal.is_number()) << "a steady plant gives every input a number: " << signal.dump();
      const std::string type = m["type"].get<std::string>();
      const bool scaled = (r.a.Flags & DM_AF_SCALING_ENABLE) != 0;
      double v = signal.get<double>();
      if (type == "35951H/1J" && scaled) v = static_cast<float>(v) * r.a.Gain + r.a.Offset;  // by the module
      const bool law = (imp_analogue_hw(&r)->Mode & IMP_MODE_LAW) != 0;
      if (law) v = 2 * static_cast<float>(v) + 1;  // PT1
      if (type != "35951H/1J" && scaled) v = static_cast<float>(v) * r.a.Gain + r.a.Offset;
      table.push_back({g, type + " ch" + ch + (law ? " law" : "") + (scaled ? " scaled" : ""), v});
    }
  }
  munmap(conf, length);
  const std::set<std::string> types = [&] {
    std::set<std::string> t;
    for (const auto& e : table) t.insert(e.type.substr(0, e.type.find(' ')));
    return t;
  }();
  EXPECT_EQ(types, (std::set<std::string>{"35951A", "35951B", "35951C", "35951E", "35951H/1J", "35951Q"}));
  // The law is in the scanner's configuration, and it changes the value.
  ASSERT_TRUE(std::any_of(table.begin(), table.end(), [&](const Expected& e) {
    return e.g == level && e.type.find("law") != std::string::npos;
  }));

  std::string wrong;
  const bool met = watch("AI", [&](const TableLook& l) {
    wrong.clear();
    for (const auto& e : table) {
      const float shown = l.values.size() > static_cast<size_t>(e.g) ? l.values[static_cast<size_t>(e.g)] : NAN;
      if (!l.valid(e.g) || !(std::fabs(shown - e.value) <= 1e-5 * std::max(1.0, std::fabs(e.value))))
        wrong += "\n  AI" + std::to_string(e.g + 1) + " " + e.type + ": expected " + std::to_string(e.value) +
                 ", shows " + std::to_string(shown) + (l.valid(e.g) ? "" : " (not valid)");
    }
    return wrong.empty();
  }, 60000);
  EXPECT_TRUE(met) << wrong << "\n" << server_log();
}

// The plants the growth benchmark measures, as make_example_config writes
// them: --imps N puts N IMPs on the fast list, and --signals steady keeps
// every value of a pass the same while --signals changing changes every
// one at every pass.
class ExamplePlantSignals : public ExamplePlant {
 protected:
  // Triggers of the IMP at address 1 so far: one per pass.
  int passes() {
    const auto lines = log_lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), "0 1 TR"));
  }
};

TEST_P(ExamplePlantSignals, EveryValueOfAPassStaysOrChangesAsTheSignalsSay) {
  const bool changing = std::string(GetParam()) == "changing";
  const std::string plant_file = path("plant.json");
  int status = -1;
  const std::string made = run("make_example_config " + config_ + "/IMP_1 card --imps 10 --scan-ms 200 --signals " +
                                   GetParam() + " --plant-in " + kExamples + "/plant.json --plant-out " + plant_file,
                               &status);
  ASSERT_EQ(status, 0) << made;
  const nlohmann::json plant = nlohmann::json::parse(ksptest::read_file(plant_file));
  ASSERT_EQ(plant["snets"][0]["modules"].size(), 10u);
  start_sim(plant.dump());
  start_server(ksptest::read_file(kExamples + "/config/DEVCAP.TXT"));
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();

  // The analogue inputs the configuration enables, on all ten IMPs.
  std::vector<int> inputs;
  for (int g : configured()) {
    size_t length = 0;
    void* conf = dm_ShmOpen("dm_AI_conf", &length);
    ASSERT_NE(conf, nullptr);
    ChanRecord r;
    memcpy(&r, dm_TableData(conf) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(g), sizeof r);
    munmap(conf, length);
    if (r.a.Type == DM_CHAN_AI) inputs.push_back(g);
  }
  ASSERT_GE(inputs.size(), 10u);
  EXPECT_GE(inputs.back(), imp_channel_index(10, 1)) << "the tenth IMP is read";
  TableLook first;
  ASSERT_TRUE(watch("AI", [&](const TableLook& l) {
    first = l;
    return std::all_of(inputs.begin(), inputs.end(), [&](int g) { return l.valid(g); });
  })) << server_log();
  // Two whole passes later (every IMP is on the fast list, so each pass
  // reads them all).
  const int seen = passes();
  ASSERT_TRUE(ksptest::eventually([&] { return passes() >= seen + 3; }, 30000));
  const TableLook later = look("AI");
  std::string wrong;
  for (int g : inputs)
    if ((first.values[static_cast<size_t>(g)] != later.values[static_cast<size_t>(g)]) != changing ||
        !later.valid(g))
      wrong += " AI" + std::to_string(g + 1) + " " + std::to_string(first.values[static_cast<size_t>(g)]) + "->" +
               std::to_string(later.values[static_cast<size_t>(g)]);
  EXPECT_EQ(wrong, "") << (changing ? "unchanged:" : "changed:") << wrong;
}

INSTANTIATE_TEST_SUITE_P(Signals, ExamplePlantSignals, ::testing::Values("steady", "changing"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
