// The bridge in the whole system: values, state and the snapshot reach a
// real broker; a simulator change is published; an alarm raised while the
// broker is away arrives after it returns; writes follow the allow list;
// /metrics parses strictly and its counters move. Everything is checked
// with mosquitto_sub and curl, not with our own client.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "bridge_world.h"
#include "process.h"

namespace bridgetest {
namespace {

const char* kSupplyHigh = R"({"signal":"constant","value":5.0})";

bool channel_is(const Message& m, const std::string& topic, const std::function<bool(const nlohmann::json&)>& p) {
  return m.topic == topic && m.payload.is_object() && p(m.payload);
}

class Bridge : public BridgeWorld {};

TEST_F(Bridge, PublishesValuesStateAndSnapshotAndFollowsTheSimulator) {
  const int live = subscribe(base_ + "/#");
  start_bridge();
  // The bridge announces itself; the supply channel arrives with its tag,
  // units and a valid reading; the device runs with its configuration.
  Message m;
  EXPECT_TRUE(wait_message(live, [&](const Message& x) {
    return x.topic.rfind(base_ + "/bridge/", 0) == 0 && x.payload.value("online", false);
  }));
  ASSERT_TRUE(wait_message(
      live,
      [&](const Message& x) {
        return channel_is(x, base_ + "/IMP_1/AI1", [](const auto& p) { return p["valid"] == true; });
      },
      &m))
      << bridge_log();
  EXPECT_EQ(m.payload["tag"], "SUPPLY");
  EXPECT_EQ(m.payload["units"], "V");
  EXPECT_TRUE(m.payload["value"].is_number());
  EXPECT_TRUE(m.payload.contains("time") && m.payload.contains("status"));
  // Its error text is the open thermocouple's (AI3), which the plant has from the start.
  ASSERT_TRUE(wait_message(live, [&](const Message& x) {
    return channel_is(x, base_ + "/IMP_1/state", [](const auto& p) {
      return p["running"] == true && p["loaded"] == true && p["error"] == "AI3 - Open circuit t/couple";
    });
  }));
  // The open thermocouple: invalid, with the module's error text.
  ASSERT_TRUE(wait_message(
      live,
      [&](const Message& x) {
        return channel_is(x, base_ + "/IMP_1/AI3", [](const auto& p) { return p["valid"] == false; });
      },
      &m));
  EXPECT_EQ(m.payload.value("error", ""), "Open circuit t/couple");

  // A change in the simulator: the reference input (AI141, 1.25 V) moves.
  ASSERT_EQ(control("signal 0 8 1 {\"signal\":\"constant\",\"value\":3.5}").substr(0, 2), "OK");
  EXPECT_TRUE(wait_message(live, [&](const Message& x) {
    return channel_is(x, base_ + "/IMP_1/AI141", [](const auto& p) {
      return p["valid"] == true && p["value"].is_number() && std::fabs(p["value"].template get<double>() - 3.5) < 1e-3;
    });
  })) << bridge_log();

  // A client that comes later gets the snapshot: retained values and state.
  const int late = subscribe(base_ + "/IMP_1/#");
  EXPECT_TRUE(wait_message(
      late, [&](const Message& x) { return x.topic == base_ + "/IMP_1/AI1"; }, nullptr, 10000));
  EXPECT_TRUE(wait_message(
      late, [&](const Message& x) { return x.topic == base_ + "/IMP_1/state"; }, nullptr, 10000));

  // A clean stop marks the bridge offline (retained).
  const int status = stop_bridge();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(wait_message(
      live,
      [&](const Message& x) {
        return x.topic.rfind(base_ + "/bridge/", 0) == 0 && x.payload.contains("online") &&
               x.payload["online"] == false;
      },
      nullptr, 10000));
}

TEST_F(Bridge, LastWillMarksAKilledBridgeOffline) {
  const int live = subscribe(base_ + "/bridge/#");
  start_bridge({"--keepalive", "5"});
  ASSERT_TRUE(wait_message(live, [&](const Message& x) { return x.payload.value("online", false); }));
  kill(bridge_, SIGKILL);
  ksptest::wait_exit(bridge_, 5000);
  bridge_ = -1;
  Message will;
  ASSERT_TRUE(wait_message(
      live,
      [&](const Message& x) {
        return x.payload.is_object() && x.payload.contains("online") && x.payload["online"] == false;
      },
      &will, 20000));
  // The will was written at the connection: it cannot know the moment of
  // death, so it names no time (an orderly stop does).
  EXPECT_FALSE(will.payload.contains("time")) << will.text;
}

TEST_F(Bridge, StaysOfflineWhileTheServerIsStopped) {
  const int live = subscribe(base_ + "/#");
  start_bridge({"--allow-set", "AI81"});
  ASSERT_TRUE(wait_message(live, [&](const Message& x) { return x.payload.value("online", false); }));
  kill(server_, SIGTERM);
  ksptest::wait_exit(server_, 20000);
  server_ = -1;
  EXPECT_TRUE(wait_message(
      live,
      [&](const Message& x) {
        return x.payload.is_object() && x.payload.contains("online") && x.payload["online"] == false;
      },
      nullptr, 10000));
  // Still there; a write request is refused, not written into the old tables.
  publish(base_ + "/IMP_1/AI81/set", "1");
  EXPECT_TRUE(wait_message(live, [&](const Message& x) {
    return x.topic == base_ + "/IMP_1/error" && x.text.find("server is not running") != std::string::npos;
  })) << bridge_log();
  const int status = stop_bridge();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << bridge_log();
}

TEST_F(Bridge, AlarmRaisedWhileTheBrokerIsAwayIsDeliveredAfterItReturns) {
  // A kept session (QoS 1) that outlives the broker's restart.
  const int alarms = subscribe(base_ + "/+/alarms", true);
  start_bridge();
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("connected to the broker") != std::string::npos; }));
  stop_broker();
  // The supply goes to 5 V, above its 3.2 V limit: kspd journals the raise.
  ASSERT_EQ(control(std::string("signal 0 1 1 ") + kSupplyHigh).substr(0, 2), "OK");
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        const std::string j = ksptest::read_file(root_ + "/ALARMS/journal.log");
        return j.find("channel=AI1\t") != std::string::npos &&
               j.find("event=raise\tchannel=AI1\t") != std::string::npos;
      },
      30000));
  start_broker();
  Message m;
  ASSERT_TRUE(wait_message(
      alarms,
      [&](const Message& x) {
        return x.topic == base_ + "/IMP_1/alarms" && x.payload.is_object() && x.payload["channel"] == "AI1" &&
               x.payload["event"] == "raise";
      },
      &m, 40000))
      << bridge_log();
  EXPECT_EQ(m.payload["kind"], "alarm");
  EXPECT_EQ(m.payload["side"], "high");
  EXPECT_EQ(m.payload["tag"], "SUPPLY");
  EXPECT_NEAR(m.payload["value"].get<double>(), 5.0, 1e-3);
  // Delivered once, and the delivered position is kept: a restarted
  // bridge goes on with the alarms that come next (the square wave on
  // AI42 raises and clears every few seconds), never the raise again.
  auto raises = [&] {
    int n = 0;
    for (const Message& x : messages(alarms))
      if (x.payload.is_object() && x.payload["channel"] == "AI1" && x.payload["event"] == "raise") ++n;
    return n;
  };
  EXPECT_EQ(raises(), 1);
  stop_bridge();
  const size_t before = messages(alarms).size();
  start_bridge();
  EXPECT_TRUE(ksptest::eventually([&] { return messages(alarms).size() > before; }, 30000));
  EXPECT_EQ(raises(), 1);
}

TEST_F(Bridge, SetWritesOnlyChannelsOnTheAllowList) {
  const int errors = subscribe(base_ + "/+/error");
  // The valve output (AI81) is not on the list: refused, nothing changes.
  start_bridge({"--allow-set", "AI82"});
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("taking write requests") != std::string::npos; }));
  const float before = table_value("AI", 81);
  publish(base_ + "/IMP_1/AI81/set", "4.5");
  Message m;
  ASSERT_TRUE(wait_message(
      errors, [&](const Message& x) { return x.topic == base_ + "/IMP_1/error"; }, &m));
  EXPECT_NE(m.payload.value("error", "").find("not on the bridge's allow list"), std::string::npos) << m.text;
  EXPECT_EQ(table_value("AI", 81), before);
  EXPECT_EQ(control("state 0 5").find("output 1 4.5"), std::string::npos);
  // A channel of another device's table, and a payload that is no value.
  publish(base_ + "/IMP_2/AI82/set", "1");
  publish(base_ + "/IMP_1/AI82/set", "{\"value\": \"x\", \"more\": 1}");
  EXPECT_TRUE(
      wait_message(errors, [&](const Message& x) { return x.text.find("no device IMP_2") != std::string::npos; }));
  EXPECT_TRUE(wait_message(errors, [&](const Message& x) { return x.text.find("nothing else") != std::string::npos; }));
  stop_bridge();

  // On the list: the request reaches the module.
  unlink(path("bridge.log").c_str());
  start_bridge({"--allow-set", "ai81"});
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("taking write requests") != std::string::npos; }));
  publish(base_ + "/IMP_1/AI81/set", "{\"value\": 4.5}");
  EXPECT_TRUE(
      ksptest::eventually([&] { return control("state 0 5").find("output 1 4.5") != std::string::npos; }, 20000))
      << bridge_log();
}

// A strict reader of the text exposition format: every family has HELP and
// TYPE before its samples, names and labels follow the rules, values parse,
// counters end in _total, no family or series comes twice.
struct Exposition {
  std::map<std::string, double> series;  // "name{labels}" -> value
  std::string error;
};

Exposition parse_exposition(const std::string& text) {
  Exposition e;
  static const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*$)");
  static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)");
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? (\S+)$)");
  std::map<std::string, std::string> types;
  std::string family, helped;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::smatch m;
    const std::string where = "line " + std::to_string(n) + ": " + line;
    if (std::regex_match(line, m, help)) {
      if (types.count(m[1])) return e.error = "family again: " + where, e;
      helped = m[1];
    } else if (std::regex_match(line, m, type)) {
      if (m[1] != helped) return e.error = "TYPE without HELP: " + where, e;
      family = m[1];
      types[family] = m[2];
      if (m[2] == "counter" && family.size() < 6) return e.error = "counter name: " + where, e;
      if (m[2] == "counter" && family.compare(family.size() - 6, 6, "_total") != 0)
        return e.error = "counter without _total: " + where, e;
    } else if (std::regex_match(line, m, sample)) {
      if (m[1] != family) return e.error = "sample outside its family: " + where, e;
      char* end = nullptr;
      const std::string v = m[7];
      const double d = strtod(v.c_str(), &end);
      if (*end != 0) return e.error = "value: " + where, e;
      const std::string key = std::string(m[1]) + std::string(m[2]);
      if (e.series.count(key)) return e.error = "series again: " + where, e;
      e.series[key] = d;
    } else {
      return e.error = "not exposition text: " + where, e;
    }
  }
  if (e.series.empty()) e.error = "no samples";
  return e;
}

TEST_F(Bridge, MetricsParseStrictlyAndTheCountersMove) {
  start_bridge();
  const std::string device_packets = "ksp_device_transmit_packets_total{device=\"IMP_1\"}";
  Exposition first;
  ASSERT_TRUE(ksptest::eventually([&] {
    first = parse_exposition(curl());
    return first.error.empty() && first.series.count(device_packets) && first.series[device_packets] > 0;
  })) << first.error;
  EXPECT_EQ(first.series["ksp_device_running{device=\"IMP_1\"}"], 1);
  EXPECT_TRUE(first.series.count("ksp_imp_receive_bytes_total{device=\"IMP_1\",address=\"1\"}"));
  EXPECT_TRUE(first.series.count("ksp_imp_scan_interval_seconds{device=\"IMP_1\",address=\"1\"}"));
  // The supply in alarm shows in the device's active alarms.
  ASSERT_EQ(control(std::string("signal 0 1 1 ") + kSupplyHigh).substr(0, 2), "OK");
  Exposition later;
  EXPECT_TRUE(ksptest::eventually([&] {
    later = parse_exposition(curl());
    return later.error.empty() && later.series[device_packets] > first.series[device_packets] &&
           later.series["ksp_device_scans_total{device=\"IMP_1\"}"] >
               first.series["ksp_device_scans_total{device=\"IMP_1\"}"] &&
           later.series["ksp_device_active_alarms{device=\"IMP_1\"}"] >= 1 &&
           later.series["ksp_bridge_messages_published_total{kind=\"value\"}"] >
               first.series["ksp_bridge_messages_published_total{kind=\"value\"}"];
  })) << later.error;
  // Module 1 stops answering for a while: the scanner's reads fail, the
  // fast scans it misses and the failed reads show.
  ASSERT_EQ(control("fault 0 1 noreply 6").substr(0, 2), "OK");
  const std::string missed = "ksp_device_missed_scans_total{device=\"IMP_1\"}";
  const std::string comm = "ksp_imp_receive_comm_errors_total{device=\"IMP_1\",address=\"1\"}";
  const std::string timeouts = "ksp_imp_receive_timeouts_total{device=\"IMP_1\",address=\"1\"}";
  Exposition faulty;
  EXPECT_TRUE(ksptest::eventually(
      [&] {
        faulty = parse_exposition(curl());
        return faulty.error.empty() && faulty.series[missed] > 0 && faulty.series[comm] + faulty.series[timeouts] > 0;
      },
      40000))
      << faulty.error << " missed " << faulty.series[missed] << " comm " << faulty.series[comm] << " timeouts "
      << faulty.series[timeouts];
  // Other paths and methods are refused.
  EXPECT_EQ(curl("/other"), "only /metrics\n");
}

// A sandbox of its own: the bridge reads the registry (the product name)
// before it looks at the credentials, and one left from an earlier test
// would be made again in a removed folder.
class BridgeStart : public ksptest::Sandbox {};

TEST_F(BridgeStart, RefusesACredentialsFileOthersCanRead) {
  const std::string file = path("credentials");
  ksptest::write_file(file, "gateway\nsecret-password\n");
  chmod(file.c_str(), 0644);
  const std::string log = path("bridge.log");
  const std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  const int status = ksptest::wait_exit(ksptest::spawn(bin + "/ksp_bridge", {"--credentials-file", file}, log), 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  const std::string text = ksptest::read_file(log);
  EXPECT_NE(text.find("mode 0644"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-password"), std::string::npos);
}

}  // namespace
}  // namespace bridgetest
