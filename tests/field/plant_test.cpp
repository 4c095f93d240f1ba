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
#include <sstream>
#include <utility>
#include <nlohmann/json.hpp>

#include "dm/channels.h"
#include "dm/config.h"
#include "dm/chanrecord.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "field_world.h"
#include "imp/chan_hw.h"
#include "imp/module_type.h"
#include "ksp/request_client.h"
#include "process.h"

namespace {

using fieldtest::TableLook;

const std::string kExamples = KSP_SOURCE_DIR "/examples";

// The example plant's world: the build's programs and kspd's log.
class PlantWorld : public fieldtest::FieldWorld {
 protected:
  // A program of the build with its arguments: its output and exit status.
  std::string run(const std::string& command, int* status) {
    const std::string out = path("run.out");
    *status = system((bin_dir() + "/" + command + " > " + out + " 2>&1").c_str());
    return ksptest::read_file(out);
  }
  // The port a transport logged in kspd's log after `marker` (the last
  // time it was logged).
  int logged_port(const std::string& marker, const std::string& separator) {
    int port = 0;
    ksptest::eventually([&] {
      const std::string log = ksptest::read_file(path("kspd.log"));
      const size_t at = log.rfind(marker);
      if (at != std::string::npos) port = atoi(log.c_str() + log.find(separator, at + marker.size()) + separator.size());
      return port > 0;
    });
    return port;
  }
};

class ExamplePlant : public PlantWorld, public ::testing::WithParamInterface<const char*> {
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
// as the channel's configuration says: its conversion law, then its linear
// scaling (done by the module itself on a 35951H/1J), for every module
// type of the example on each interface. The expectations come from the
// device folder's channel file and the laws this test writes, worked out
// here: the trim voltage takes a law of every power and a scaling with an
// offset (so the order and each term show), the kiln's Fahrenheit channel
// a scaling that only the module may apply.
TEST_P(ExamplePlant, EveryInputShowsItsSignalConvertedAsConfigured) {
  const std::string plant_file = path("steady-plant.json");
  const std::string folder = config_ + "/IMP_1";
  int status = -1;
  const std::string made = run("make_example_config " + folder + " " + interface_word() + " --signals steady --plant-in " +
                                   kExamples + "/plant.json --plant-out " + plant_file,
                               &status);
  ASSERT_EQ(status, 0) << made;
  const nlohmann::json plant = nlohmann::json::parse(ksptest::read_file(plant_file));
  // Conversion laws: 2 r + 1 on the tank level (address 1, channel 2), and
  // one with every power of r on the trim voltage (address 1, channel 5).
  struct Law {
    double a, b, c, d, e, f;  // a r^5 + b r^4 + c r^3 + d r^2 + e r + f
  };
  const std::map<std::string, Law> laws = {{"PT1", {0, 0, 0, 0, 2, 1}},
                                           {"PLY5", {-0.03125, 0.0625, 0.375, -0.75, 1.25, 0.5}}};
  // CALIB.TXT lines: name f e d c b a.
  ksptest::write_file(folder + "/CALIB.TXT", "PT1 1 2 0 0 0 0\nPLY5 0.5 1.25 -0.75 0.375 0.0625 -0.03125\n");
  const int level = imp_channel_index(1, 2), trim = imp_channel_index(1, 5);
  std::vector<ChanRecord> records(IMP_MAX_CHANNELS);
  ASSERT_EQ(dm_ReadChannels(folder.c_str(), DM_CHAN_AI, records.data(), 0, IMP_MAX_CHANNELS, nullptr, 0, nullptr), 0);
  for (const auto& [g, name] : {std::pair<int, const char*>{level, "pt1"}, {trim, "PLY5"}}) {
    ChanRecord& r = records[static_cast<size_t>(g)];
    ASSERT_TRUE(dm_ChanIsEnabled(r)) << "AI" << g + 1;
    imp_analogue_hw(&r)->Mode |= IMP_MODE_LAW;
    memcpy(imp_analogue_hw(&r)->LawName, name, strlen(name));
    ASSERT_EQ(dm_WriteChannels(nullptr, folder.c_str(), DM_CHAN_AI, &r, g, 1, nullptr, 0, nullptr), 0);
  }
  // What the channel file now holds is what the expectations come from.
  ASSERT_EQ(dm_ReadChannels(folder.c_str(), DM_CHAN_AI, records.data(), 0, IMP_MAX_CHANNELS, nullptr, 0, nullptr), 0);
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
  for (const auto& m : plant["snets"][0]["modules"]) {
    const int address = m["address"].get<int>();
    for (const auto& [ch, signal] : m["channels"].items()) {
      const int g = imp_channel_index(address, std::stoi(ch));
      const ChanRecord& r = records[static_cast<size_t>(g)];
      if (!dm_ChanIsEnabled(r) || r.a.Type != DM_CHAN_AI) continue;
      ASSERT_TRUE(signal.is_number()) << "a steady plant gives every input a number: " << signal.dump();
      const std::string type = m["type"].get<std::string>();
      const bool scaled = (r.a.Flags & DM_AF_SCALING_ENABLE) != 0;
      const bool module_scales = type == "35951H/1J";
      // The module's reading, as a 32-bit float.
      double reading = signal.get<double>();
      if (module_scales && scaled) reading = reading * r.a.Gain + r.a.Offset;
      double v = static_cast<float>(reading);
      std::string law_name;
      if (imp_analogue_hw(&r)->Mode & IMP_MODE_LAW) {
        for (char c : std::string(imp_analogue_hw(&r)->LawName, strnlen(imp_analogue_hw(&r)->LawName, 4)))
          law_name += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        ASSERT_TRUE(laws.count(law_name)) << "AI" << g + 1 << " names law " << law_name;
        const Law& l = laws.at(law_name);
        v = static_cast<float>(l.a * std::pow(v, 5) + l.b * std::pow(v, 4) + l.c * std::pow(v, 3) +
                               l.d * std::pow(v, 2) + l.e * v + l.f);
      }
      if (!module_scales && scaled) v = static_cast<float>(v) * r.a.Gain + r.a.Offset;
      table.push_back({g, type + " ch" + ch + (law_name.empty() ? "" : " law " + law_name) +
                              (scaled ? (module_scales ? " scaled by the module" : " scaled") : ""),
                       v});
    }
  }
  const std::set<std::string> types = [&] {
    std::set<std::string> t;
    for (const auto& e : table) t.insert(e.type.substr(0, e.type.find(' ')));
    return t;
  }();
  EXPECT_EQ(types, (std::set<std::string>{"35951A", "35951B", "35951C", "35951E", "35951H/1J", "35951Q"}));
  // The cases the plant must hold for the values to tell: a law, a law
  // before a scaling with an offset, and a scaling by the module.
  const auto has = [&](int g, const std::string& what) {
    return std::any_of(table.begin(), table.end(),
                       [&](const Expected& e) { return e.g == g && e.type.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(has(level, "law PT1"));
  EXPECT_TRUE(has(trim, "law PLY5 scaled"));
  EXPECT_NE(records[static_cast<size_t>(trim)].a.Offset, 0.0f);
  EXPECT_TRUE(has(imp_channel_index(9, 2), "scaled by the module"));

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

// Every request the configuration program sends, over every transport of
// the running server (the local socket, TLS, SOAP over https and over plain
// http), answered from the live tables and acted on by the real processes.
class PlantRequests : public PlantWorld {
 protected:
  // The payload of a reply: what follows "<result>,", without the zeros a
  // text reply ends with.
  static std::string text_of(const std::string& reply) {
    const size_t comma = reply.find(',');
    std::string t = comma == std::string::npos ? "" : reply.substr(comma + 1);
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
  }
  int reconfigures_sent() {
    const std::string log = ksptest::read_file(path("kspd.log"));
    int n = 0;
    for (size_t at = 0; (at = log.find("reconfigure (signal 302) sent on request", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // The requests over `server`; failures name it.
  void requests_over(const std::string& server) {
    SCOPED_TRACE(server);
    std::string reply;
    // CV: the server's copy of AI1's channel record; RV: its status word
    // and value as the value table holds them.
    ChanRecord record{};
    ASSERT_EQ(ksp::read_server_channel(server, "AI", 1, &record), 1);
    EXPECT_EQ(memcmp(&record, &conf_ai1_, sizeof record), 0);
    uint32_t status = 0;
    float value = 0;
    ASSERT_EQ(ksp::read_server_value(server, "AI", 1, &value, &status), 1);
    const TableLook l = look("AI");
    ASSERT_TRUE(l.valid(0));
    EXPECT_EQ(status & (1u << 5), 0u);
    EXPECT_EQ(value, l.values.at(0));
    // SE: the device's settings block as the scanner loaded it from the folder.
    ASSERT_EQ(ksp::send_server_text(server, "SE,Example plant,704", &reply, 4096), 1) << reply;
    ASSERT_GE(reply.size(), 2u + 704u);
    EXPECT_EQ(memcmp(reply.data() + 2, settings_, 704), 0);
    // TL, DL, EL: the logger table (every logger active at the start),
    // switched and listed again.
    ASSERT_EQ(ksp::send_server_text(server, "TL,*,2", &reply, 4096), 2) << reply;
    EXPECT_EQ(text_of(reply), "LOGGER1,1,0,0,0;LOGGER2,1,0,0,0");
    EXPECT_EQ(ksp::send_server_text(server, "DL,LOGGER2,tester", &reply, 4096), 1) << reply;
    ASSERT_EQ(ksp::send_server_text(server, "TL,*,2", &reply, 4096), 2) << reply;
    EXPECT_EQ(text_of(reply), "LOGGER1,1,0,0,0;LOGGER2,0,0,0,0");
    EXPECT_EQ(ksp::send_server_text(server, "EL,LOGGER2,tester", &reply, 4096), 1) << reply;
    ASSERT_EQ(ksp::send_server_text(server, "TL,*,2", &reply, 4096), 2) << reply;
    EXPECT_EQ(text_of(reply), "LOGGER1,1,0,0,0;LOGGER2,1,0,0,0");
    // CE: the scanner programs the modules again (the IMP at address 1 is
    // reset once more) and goes on publishing.
    auto resets = [&] {
      const auto lines = log_lines();
      return std::count(lines.begin(), lines.end(), "0 1 RE");
    };
    const auto reset_before = resets();
    const pid_t before = scanner(0);
    EXPECT_EQ(ksp::send_server_text(server, "CE,Example plant,C", &reply, 4096), 1) << reply;
    EXPECT_TRUE(ksptest::eventually([&] { return resets() > reset_before; }, 30000)) << server_log();
    EXPECT_TRUE(watch("AI", [](const TableLook& t) { return t.valid(0); })) << server_log();
    EXPECT_EQ(scanner(0), before);
    // EE/DE: stopped and started again through this transport.
    EXPECT_EQ(ksp::disable_device(server, "Example plant"), 1);
    EXPECT_TRUE(ksptest::eventually([&] { return scanner(0) == 0; }, 30000)) << server_log();
    EXPECT_EQ(ksp::enable_device(server, "Example plant"), 1);
    EXPECT_TRUE(ksptest::eventually([&] { return scanner(0) > 0 && scanner(0) != before; }, 30000)) << server_log();
    EXPECT_TRUE(watch("AI", [](const TableLook& t) { return t.valid(0); })) << server_log();
  }
  uint8_t settings_[704] = {};
  ChanRecord conf_ai1_{};
};

TEST_F(PlantRequests, EveryRequestOverEveryTransport) {
  const std::string folder = config_ + "/IMP_1";
  int status = -1;
  const std::string made = run("make_example_config " + folder + " card --signals steady --plant-in " + kExamples +
                                   "/plant.json --plant-out " + path("plant.json"),
                               &status);
  ASSERT_EQ(status, 0) << made;
  ASSERT_EQ(dm_ReadConfig(folder.c_str(), settings_, sizeof settings_, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr),
            0);
  ASSERT_EQ(dm_ReadChannels(folder.c_str(), DM_CHAN_AI, &conf_ai1_, 0, 1, nullptr, 0, nullptr), 0);
  start_sim(ksptest::read_file(path("plant.json")));
  const std::string certs = path("certs");
  ASSERT_EQ(kspctl("make-certs " + certs).find("rror"), std::string::npos);
  write_registry("\"TlsCaFile\"=\"" + certs + "/ca.pem\"\n\"TlsCertFile\"=\"" + certs + "/client.pem\"\n\"TlsKeyFile\"=\"" +
                 certs + "/client.key\"\n\"IMP_1_Debug\"=\"ON\"\n\"IMP_1_DebugType\"=\"FILE\"\n\"IMP_1_DebugFile\"=\"" +
                 path("debug.log") + "\"\n");
  const std::string devcap = ksptest::read_file(kExamples + "/config/DEVCAP.TXT");
  const std::vector<std::string> tls = {"--loggers", "2", "--tls-cert", certs + "/server.pem", "--tls-key",
                                        certs + "/server.key", "--tls-ca", certs + "/ca.pem", "--tls-port", "0",
                                        "--soap-port", "0"};
  auto with = [&](std::vector<std::string> args, const char* more) {
    args.push_back(more);
    return args;
  };
  start_server(devcap, with(tls, "--soap-https"));
  const int tls_port = logged_port("TLS requests served on ", " port ");
  const int https_port = logged_port("SOAP requests served at https://127.0.0.1", ":");
  ASSERT_GT(tls_port, 0) << server_log();
  ASSERT_GT(https_port, 0) << server_log();
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_TRUE(watch("AI", [](const TableLook& t) { return t.valid(0); })) << server_log();
  for (const std::string& server :
       {std::string("."), "tcp://localhost:" + std::to_string(tls_port), "https://localhost:" + std::to_string(https_port)})
    requests_over(server);

  // SOAP over plain http, which has no client certificates: the server
  // started again with it, taking anonymous clients.
  stop_server();
  start_server(devcap, with(with(tls, "--soap-http"), "--anonymous-clients"));
  const int http_port = logged_port("SOAP requests served at http://127.0.0.1", ":");
  ASSERT_GT(http_port, 0) << server_log();
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_TRUE(watch("AI", [](const TableLook& t) { return t.valid(0); })) << server_log();
  requests_over("http://localhost:" + std::to_string(http_port));
}

// kspctl's commands on the running example plant: watch follows a changing
// channel, alarms and journal show the alarms the plant raises, initialise
// and reset reach the module through the request service, and trace turns
// the scanner's debug output into a file on and off.
class PlantCommands : public PlantWorld {};

TEST_F(PlantCommands, KspctlCommandsActOnTheRunningPlant) {
  const std::string folder = config_ + "/IMP_1";
  int status = -1;
  const std::string made = run("make_example_config " + folder + " card --plant-in " + kExamples +
                                   "/plant.json --plant-out " + path("plant.json"),
                               &status);
  ASSERT_EQ(status, 0) << made;
  // The beam strain (address 2, channel 1) as a strain gauge with its gauge
  // factor, so that initialise and reset send the module commands.
  const int strain = imp_channel_index(2, 1);
  std::vector<ChanRecord> records(IMP_MAX_CHANNELS);
  ASSERT_EQ(dm_ReadChannels(folder.c_str(), DM_CHAN_AI, records.data(), 0, IMP_MAX_CHANNELS, nullptr, 0, nullptr), 0);
  imp_analogue_hw(&records[static_cast<size_t>(strain)])->Mode |= IMP_MODE_OUTPUT_SET;
  ASSERT_EQ(dm_WriteChannels(nullptr, folder.c_str(), DM_CHAN_AI, &records[static_cast<size_t>(strain)], strain, 1,
                             nullptr, 0, nullptr),
            0);
  std::vector<float> factors(IMP_MAX_CHANNELS, 0.0f);
  factors[static_cast<size_t>(strain)] = 2.1f;
  ksptest::write_file(folder + "/gauge_factor.bin",
                      std::string(reinterpret_cast<const char*>(factors.data()), factors.size() * sizeof(float)));
  start_sim(ksptest::read_file(path("plant.json")));
  start_server(ksptest::read_file(kExamples + "/config/DEVCAP.TXT"));
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  auto sent_to_strain = [&](const std::string& command) {
    const auto lines = log_lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind("0 2 " + command, 0) == 0; });
  };

  {
    SCOPED_TRACE("watch");
    // The tank level ramps: two redraws of AI2, the second higher.
    const std::string out = kspctl("--json watch AI --first 2 --last 2 --interval 50 --count 2");
    std::vector<double> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(row.is_discarded()) << out;
      values.push_back(row.value("value", NAN));
    }
    ASSERT_EQ(values.size(), 2u) << out;
    EXPECT_GT(values[1], values[0]) << out;
  }
  {
    SCOPED_TRACE("alarms and journal");
    // The pulse input (AI42, a square wave from 0 to 10) passes its high
    // limit of 8 every ten seconds.
    std::string alarms, journal;
    EXPECT_TRUE(ksptest::eventually([&] {
      return (alarms = kspctl("alarms")).find("channel=AI42\t") != std::string::npos;
    }, 30000)) << alarms << server_log();
    EXPECT_TRUE(ksptest::eventually([&] {
      return (journal = kspctl("journal --lines 1000")).find("channel=AI42\t") != std::string::npos;
    }, 30000)) << journal;
  }
  {
    SCOPED_TRACE("initialise and reset");
    const auto captured = sent_to_strain("IN01");
    std::string out = kspctl("initialise IMP_1");
    EXPECT_NE(out.find("initialise done"), std::string::npos) << out;
    EXPECT_TRUE(ksptest::eventually([&] { return sent_to_strain("IN01") > captured; }, 30000)) << server_log();
    EXPECT_TRUE(ksptest::eventually([&] {
      return ksptest::read_file(folder + "/init_refs.bin").size() == IMP_MAX_CHANNELS * 8u;
    }, 30000));
    const auto applied = sent_to_strain("CH01OF");
    out = kspctl("reset IMP_1");
    EXPECT_NE(out.find("reset done"), std::string::npos) << out;
    EXPECT_TRUE(ksptest::eventually([&] { return sent_to_strain("CH01OF") > applied; }, 30000)) << server_log();
  }
  {
    SCOPED_TRACE("trace");
    const std::string file = path("trace.log");
    const std::string on = kspctl("trace IMP_1 on " + file);
    EXPECT_NE(on.find("IMP_1 debug output on, into " + file), std::string::npos) << on;
    // The scanner follows the registry: the lines of its next programming
    // go to the file.
    const std::string again = kspctl("reconfigure IMP_1");
    EXPECT_NE(again.find("reconfigure done"), std::string::npos) << again;
    EXPECT_TRUE(ksptest::eventually([&] { return ksptest::read_file(file).find("02 CH01MO") != std::string::npos; },
                                    30000))
        << ksptest::read_file(file) << server_log();
    const std::string off = kspctl("trace IMP_1 off");
    EXPECT_NE(off.find("IMP_1 debug output off"), std::string::npos) << off;
    const std::string registry = ksptest::read_file(path("registry.reg"));
    EXPECT_NE(registry.find("\"IMP_1_Debug\"=\"OFF\""), std::string::npos) << registry;
  }
}

}  // namespace
