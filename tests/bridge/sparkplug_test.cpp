// The bridge as a Sparkplug B edge node on the example plant, with the real
// broker, kspd and the simulator: births and deaths with their bdSeq, seq
// over every message, aliases, rebirth, writes by DCMD, the Alarm metric
// and the primary host's STATE. Payloads are decoded with protobuf from
// the schema.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "bridge_world.h"
#include "dm/channels.h"
#include "npm_packages.h"
#include "process.h"
#include "sparkplug_b.pb.h"

namespace bridgetest {
namespace {

using Payload = ksp::sparkplug::Payload;
using Metric = ksp::sparkplug::Payload::Metric;

struct SpMessage {
  std::string topic;
  Payload payload;
  std::string kind;  // NBIRTH, DDATA, ...
};

uint64_t unix_ms_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

class Sparkplug : public BridgeWorld {
 protected:
  // A sample of the metrics endpoint, -1 when it is not there.
  double metric_value(const std::string& series) {
    std::istringstream in(curl());
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, series.size() + 1, series + " ") == 0)
        return strtod(line.c_str() + series.size() + 1, nullptr);
    return -1;
  }
  const std::string group_ = "plant", node_ = "box1";
  std::string topic(const std::string& kind, const std::string& device = "") const {
    return "spBv1.0/" + group_ + "/" + kind + "/" + node_ + (device.empty() ? "" : "/" + device);
  }
  void start_node(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--sparkplug", group_, "--sparkplug-node", node_};
    args.insert(args.end(), extra.begin(), extra.end());
    start_bridge(args);
  }

  static std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  std::vector<SpMessage> sp_messages(int subscriber) {
    std::vector<SpMessage> out;
    for (const Message& m : messages(subscriber)) {
      SpMessage s;
      s.topic = m.topic;
      const size_t a = m.topic.find('/', 8);
      const size_t b = m.topic.find('/', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      s.kind = m.topic.substr(a + 1, b - a - 1);
      if (!s.payload.ParseFromString(unhex(m.text))) continue;
      out.push_back(std::move(s));
    }
    return out;
  }
  // The first message after the first `skip` that satisfies `match`.
  bool wait_sp(int subscriber, const std::function<bool(const SpMessage&)>& match, SpMessage* found = nullptr,
               size_t skip = 0, int timeout_ms = 30000) {
    return ksptest::eventually(
        [&] {
          const std::vector<SpMessage> all = sp_messages(subscriber);
          for (size_t i = skip; i < all.size(); ++i)
            if (match(all[i])) {
              if (found) *found = all[i];
              return true;
            }
          return false;
        },
        timeout_ms);
  }
  static const Metric* metric(const Payload& p, const std::string& name) {
    for (const Metric& m : p.metrics())
      if (m.name() == name) return &m;
    return nullptr;
  }
  static std::string property(const Metric& m, const std::string& key) {
    for (int i = 0; i < m.properties().keys_size(); ++i)
      if (m.properties().keys(i) == key) return m.properties().values(i).string_value();
    return "?";
  }
  // A command payload: one metric by name or alias.
  void command(const std::string& topic_text, const std::function<void(Metric*)>& fill) {
    Payload p;
    p.set_timestamp(1);
    fill(p.add_metrics());
    std::string bytes;
    p.SerializeToString(&bytes);
    ksptest::write_file(path("command.bin"), bytes);
    publish_with(topic_text, {"-f", path("command.bin")});
  }
};

TEST_F(Sparkplug, BirthsThenDataByAliasWithSeqOverEveryMessage) {
  const int sub = subscribe_hex("spBv1.0/#");
  start_node();
  SpMessage nbirth, dbirth;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &nbirth)) << bridge_log();
  EXPECT_EQ(nbirth.topic, topic("NBIRTH"));
  EXPECT_EQ(nbirth.payload.seq(), 0u);
  ASSERT_NE(metric(nbirth.payload, "bdSeq"), nullptr);
  EXPECT_EQ(metric(nbirth.payload, "bdSeq")->datatype(), 8u);
  ASSERT_NE(metric(nbirth.payload, "Node Control/Rebirth"), nullptr);
  EXPECT_FALSE(metric(nbirth.payload, "Node Control/Rebirth")->boolean_value());
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; }, &dbirth)) << bridge_log();
  EXPECT_EQ(dbirth.topic, topic("DBIRTH", "IMP_1"));
  // Every channel with its alias, datatype and the texts a host shows.
  const Metric* supply = metric(dbirth.payload, "AI1");
  ASSERT_NE(supply, nullptr);
  EXPECT_EQ(supply->datatype(), 9u);  // Float
  EXPECT_TRUE(supply->has_float_value());
  EXPECT_EQ(property(*supply, "Tag"), "SUPPLY");
  EXPECT_EQ(property(*supply, "engUnit"), "V");
  const Metric* open = metric(dbirth.payload, "AI3");  // the open thermocouple
  ASSERT_NE(open, nullptr);
  bool bad = false;
  for (int i = 0; i < open->properties().keys_size(); ++i)
    if (open->properties().keys(i) == "Quality") bad = open->properties().values(i).int_value() == 0;
  EXPECT_TRUE(bad) << open->DebugString();
  std::map<uint64_t, std::string> aliases;
  for (const Metric& m : dbirth.payload.metrics())
    if (m.has_alias()) {
      EXPECT_TRUE(aliases.emplace(m.alias(), m.name()).second) << "alias used twice: " << m.alias();
    }
  EXPECT_NE(metric(dbirth.payload, "Alarm"), nullptr);

  // A change: a DDATA by alias only, with the new value.
  ASSERT_EQ(control("signal 0 8 1 {\"signal\":\"constant\",\"value\":3.5}").substr(0, 2), "OK");
  EXPECT_TRUE(wait_sp(sub, [&](const SpMessage& m) {
    if (m.kind != "DDATA") return false;
    for (const Metric& x : m.payload.metrics())
      if (x.has_alias() && aliases[x.alias()] == "AI141" && std::fabs(x.float_value() - 3.5f) < 1e-3) return true;
    return false;
  })) << bridge_log();
  // The square wave on AI42 raises and clears an alarm: the Alarm metric.
  SpMessage alarm;
  ASSERT_TRUE(wait_sp(
      sub, [&](const SpMessage& m) { return m.kind == "DDATA" && metric(m.payload, "Alarm"); }, &alarm, 0, 40000))
      << bridge_log();
  EXPECT_NE(metric(alarm.payload, "Alarm")->string_value().find("channel=AI42"), std::string::npos);
  EXPECT_NE(metric(alarm.payload, "Alarm")->string_value().find("journal_seq="), std::string::npos);

  // Every DDATA names its channels by the birth's aliases only, and seq
  // runs on by one over every message of the node after the NBIRTH.
  const std::vector<SpMessage> all = sp_messages(sub);
  uint64_t expect = 0;
  for (const SpMessage& m : all) {
    EXPECT_EQ(m.payload.seq(), expect) << m.kind;
    expect = (m.payload.seq() + 1) % 256;
    if (m.kind != "DDATA") continue;
    for (const Metric& x : m.payload.metrics()) {
      if (x.name() == "Alarm") continue;
      EXPECT_TRUE(x.name().empty());
      EXPECT_TRUE(aliases.count(x.alias())) << x.alias();
    }
  }
}

TEST_F(Sparkplug, DeathCertificatesPairWithTheirBirthsAcrossSessions) {
  const int sub = subscribe_hex("spBv1.0/#");
  start_node();
  SpMessage birth;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &birth)) << bridge_log();
  const uint64_t bdseq = metric(birth.payload, "bdSeq")->long_value();
  // Killed: the broker sends the will, the same bdSeq.
  kill(bridge_, SIGKILL);
  ksptest::wait_exit(bridge_, 10000);
  bridge_ = -1;
  SpMessage death;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NDEATH"; }, &death, 0, 20000));
  EXPECT_EQ(death.topic, topic("NDEATH"));
  EXPECT_EQ(metric(death.payload, "bdSeq")->long_value(), bdseq);
  // The next session: one more; an orderly stop sends its NDEATH itself.
  size_t seen = sp_messages(sub).size();
  start_node();
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &birth, seen)) << bridge_log();
  EXPECT_EQ(metric(birth.payload, "bdSeq")->long_value(), (bdseq + 1) % 256);
  seen = sp_messages(sub).size();
  stop_bridge();
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NDEATH"; }, &death, seen, 10000));
  EXPECT_EQ(metric(death.payload, "bdSeq")->long_value(), (bdseq + 1) % 256);
}

TEST_F(Sparkplug, ADeviceDiesWithItsServerAndIsBornAgainWhenItComesBack) {
  const int sub = subscribe_hex("spBv1.0/#");
  start_node();
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; })) << bridge_log();
  kill(server_, SIGTERM);
  ksptest::wait_exit(server_, 20000);
  server_ = -1;
  SpMessage death;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DDEATH"; }, &death)) << bridge_log();
  EXPECT_EQ(death.topic, topic("DDEATH", "IMP_1"));
  const size_t seen = sp_messages(sub).size();
  server_ = ksptest::spawn(bin_dir() + "/kspd", {"--grace-ms", "5000"}, path("kspd2.log"));
  ASSERT_GT(server_, 0);
  // The bridge starts afresh against the new server: a new session, its
  // births, the device's among them.
  EXPECT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, nullptr, seen, 60000))
      << bridge_log();
  EXPECT_TRUE(wait_sp(sub, [&](const SpMessage& m) { return m.topic == topic("DBIRTH", "IMP_1"); }, nullptr, seen,
                      60000))
      << bridge_log();
}

// JSON off: the Sparkplug message is the one whose acknowledgement moves
// the kept position. An alarm journaled while the broker was away comes
// after it returns, marked historical; a live one is not.
TEST_F(Sparkplug, AnAlarmFromABrokerOutageComesAsHistorical) {
  const int sub = subscribe_hex("spBv1.0/#", true);
  start_node({"--no-json"});
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; })) << bridge_log();
  stop_broker();
  // The supply goes to 5 V, above its 3.2 V limit: kspd journals the raise.
  ASSERT_EQ(control(R"(signal 0 1 1 {"signal":"constant","value":5.0})").substr(0, 2), "OK");
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        return ksptest::read_file(root_ + "/ALARMS/journal.log").find("event=raise\tchannel=AI1\t") !=
               std::string::npos;
      },
      30000));
  start_broker();
  ASSERT_FALSE(HasFatalFailure());
  auto alarm_of = [](const SpMessage& m, const char* what) -> const Metric* {
    const Metric* a = m.kind == "DDATA" ? metric(m.payload, "Alarm") : nullptr;
    return a && a->string_value().find(what) != std::string::npos ? a : nullptr;
  };
  SpMessage kept;
  ASSERT_TRUE(wait_sp(
      sub, [&](const SpMessage& m) { return alarm_of(m, "event=raise\tchannel=AI1\t") != nullptr; }, &kept, 0, 40000))
      << bridge_log();
  EXPECT_TRUE(alarm_of(kept, "channel=AI1")->is_historical());
  // The square wave on AI42 goes on raising and clearing: alarms journaled
  // after the connection are live. Every historical one comes before them.
  ASSERT_TRUE(wait_sp(
      sub, [&](const SpMessage& m) { return alarm_of(m, "channel=") && !alarm_of(m, "channel=")->is_historical(); },
      nullptr, 0, 40000))
      << bridge_log();
  // (Live ones before the outage aside.)
  bool outage_seen = false, live_seen = false;
  for (const SpMessage& m : sp_messages(sub)) {
    const Metric* a = alarm_of(m, "channel=");
    if (!a) continue;
    outage_seen = outage_seen || a->is_historical();
    if (!outage_seen) continue;
    EXPECT_FALSE(live_seen && a->is_historical()) << a->string_value();
    live_seen = live_seen || !a->is_historical();
  }
}

TEST_F(Sparkplug, RebirthOnRequestAndWritesByDcmdThroughTheWriteChecks) {
  const int sub = subscribe_hex("spBv1.0/#");
  start_node({"--allow-set", "AI81"});
  SpMessage dbirth;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; }, &dbirth)) << bridge_log();
  ASSERT_NE(metric(dbirth.payload, "AI81"), nullptr);
  const uint64_t valve = metric(dbirth.payload, "AI81")->alias();
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("connected to the broker") != std::string::npos; }));

  // Rebirth: NBIRTH (seq 0, the same bdSeq) and the DBIRTH again.
  size_t seen = sp_messages(sub).size();
  command(topic("NCMD"), [](Metric* m) {
    m->set_name("Node Control/Rebirth");
    m->set_datatype(11);
    m->set_boolean_value(true);
  });
  SpMessage again;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &again, seen)) << bridge_log();
  EXPECT_EQ(again.payload.seq(), 0u);
  EXPECT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; }, nullptr, seen));

  // A write by name, then by alias; the new value shows in a DDATA.
  command(topic("DCMD", "IMP_1"), [](Metric* m) {
    m->set_name("AI81");
    m->set_datatype(9);
    m->set_float_value(2.5f);
  });
  EXPECT_TRUE(ksptest::eventually([&] { return table_value("AI", 81) == 2.5f; })) << bridge_log();
  command(topic("DCMD", "IMP_1"), [&](Metric* m) {
    m->set_alias(valve);
    m->set_datatype(9);
    m->set_float_value(-7.5f);
  });
  EXPECT_TRUE(ksptest::eventually([&] { return table_value("AI", 81) == -7.5f; })) << bridge_log();
  EXPECT_TRUE(wait_sp(sub, [&](const SpMessage& m) {
    if (m.kind != "DDATA") return false;
    for (const Metric& x : m.payload.metrics())
      if (x.alias() == valve && x.float_value() == -7.5f) return true;
    return false;
  })) << bridge_log();
  // Refused as a JSON request would be: outside the range, a state on an
  // analogue channel, a channel not on the allow list. Nothing written;
  // the reason in the node metric.
  const struct {
    const char* channel;
    std::function<void(Metric*)> value;
    const char* reason;
  } refused[] = {
      {"AI81", [](Metric* m) { m->set_float_value(150); }, "outside the channel's range"},
      {"AI81", [](Metric* m) { m->set_boolean_value(true); }, "for digital channels"},
      {"AI1", [](Metric* m) { m->set_float_value(1); }, "not on the bridge's allow list"},
  };
  for (const auto& r : refused) {
    seen = sp_messages(sub).size();
    command(topic("DCMD", "IMP_1"), [&](Metric* m) {
      m->set_name(r.channel);
      r.value(m);
    });
    SpMessage ndata;
    ASSERT_TRUE(wait_sp(
        sub, [](const SpMessage& m) { return m.kind == "NDATA" && metric(m.payload, "Bridge/Last Write Error"); },
        &ndata, seen))
        << bridge_log();
    EXPECT_NE(metric(ndata.payload, "Bridge/Last Write Error")->string_value().find(r.reason), std::string::npos)
        << metric(ndata.payload, "Bridge/Last Write Error")->string_value();
  }
  EXPECT_EQ(table_value("AI", 81), -7.5f);
}

TEST_F(Sparkplug, BirthsWaitForThePrimaryHostAndItsDeathSendsTheNodeAway) {
  const int sub = subscribe_hex("spBv1.0/#");
  start_node({"--sparkplug-host", "scada1", "--no-json"});
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("connected to the broker") != std::string::npos; }));
  auto now_ms = [] { return unix_ms_now(); };
  // The STATE of another host changes nothing; the node is born only
  // once its own host is online (its NBIRTH is younger than that).
  publish_with("spBv1.0/STATE/other", {"-r", "-m", "{\"online\": true, \"timestamp\": 1}"});
  const uint64_t online_at = now_ms();
  publish_with("spBv1.0/STATE/scada1", {"-r", "-m", "{\"online\": true, \"timestamp\": 2}"});
  SpMessage birth;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &birth)) << bridge_log();
  EXPECT_GE(birth.payload.timestamp(), online_at);
  EXPECT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; })) << bridge_log();
  // The host goes offline on this broker: the node sends its death and
  // leaves the broker; connected again, it waits for the host once more.
  size_t seen = sp_messages(sub).size();
  publish_with("spBv1.0/STATE/scada1", {"-r", "-m", "{\"online\": false, \"timestamp\": 3}"});
  SpMessage death;
  EXPECT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NDEATH"; }, &death, seen)) << bridge_log();
  EXPECT_EQ(metric(death.payload, "bdSeq")->long_value(), metric(birth.payload, "bdSeq")->long_value());
  ASSERT_TRUE(ksptest::eventually([&] {
    const std::string log = bridge_log();
    const size_t went = log.find("went offline");
    return went != std::string::npos && log.find("connected to the broker", went) != std::string::npos;
  })) << bridge_log();
  const uint64_t back_at = now_ms();
  publish_with("spBv1.0/STATE/scada1", {"-r", "-m", "{\"online\": true, \"timestamp\": 4}"});
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &birth, seen)) << bridge_log();
  EXPECT_GE(birth.payload.timestamp(), back_at);
  // A new session: the next bdSeq.
  EXPECT_EQ(metric(birth.payload, "bdSeq")->long_value(), (metric(death.payload, "bdSeq")->long_value() + 1) % 256);
  // The NDEATH went once: the broker acknowledged it before the node left,
  // so the new connection did not send it again.
  int deaths = 0;
  for (const SpMessage& m : sp_messages(sub)) deaths += m.kind == "NDEATH";
  EXPECT_EQ(deaths, 1);
  // JSON off: no value, state or presence message went out.
  for (const char* kind : {"value", "state"})
    EXPECT_EQ(metric_value("ksp_bridge_messages_published_total{kind=\"" + std::string(kind) + "\"}"), 0) << kind;
  EXPECT_GT(metric_value("ksp_bridge_messages_published_total{kind=\"sparkplug\"}"), 0);
}

// Sparkplug 3.0 with several servers: the node walks its list of brokers
// to the one where its primary host is online and is born there; when the
// host moves (its will says offline on that broker, it is online on
// another), the node sends its NDEATH and follows it.
TEST_F(Sparkplug, TheNodeFollowsItsPrimaryHostAcrossBrokers) {
  OtherBroker second{"second"};
  start_other_broker(&second);
  ASSERT_FALSE(HasFatalFailure());
  const int on_first = subscribe_hex("spBv1.0/#");
  hex_next_ = true;
  const int on_second = subscribe("spBv1.0/#", false, &second);
  auto state_on_second = [&](const std::string& payload) {
    const pid_t p = ksptest::spawn("/usr/bin/mosquitto_pub",
                                   {"-h", "127.0.0.1", "-p", std::to_string(second.port), "-t", "spBv1.0/STATE/scada1",
                                    "-q", "1", "-r", "-m", payload},
                                   path("pub2.log"));
    ksptest::wait_exit(p, 10000);
  };
  auto state_on_first = [&](const std::string& payload) {
    publish_with("spBv1.0/STATE/scada1", {"-r", "-m", payload});
  };
  bridge_hosts_ = "127.0.0.1:" + std::to_string(port_) + ",127.0.0.1:" + std::to_string(second.port);
  // The host is on the second broker: the node passes the first by.
  state_on_first(R"({"online": false, "timestamp": 5})");
  state_on_second(R"({"online": true, "timestamp": 10})");
  start_node({"--sparkplug-host", "scada1", "--no-json"});
  SpMessage birth;
  ASSERT_TRUE(wait_sp(on_second, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &birth)) << bridge_log();
  EXPECT_TRUE(wait_sp(on_second, [](const SpMessage& m) { return m.topic == "spBv1.0/plant/DBIRTH/box1/IMP_1"; }))
      << bridge_log();
  const uint64_t bdseq = metric(birth.payload, "bdSeq")->long_value();
  for (const SpMessage& m : sp_messages(on_first)) EXPECT_NE(m.kind, "NBIRTH");
  // The host moves to the first: online there, its will offline here.
  state_on_first(R"({"online": true, "timestamp": 30})");
  const auto moved_at = std::chrono::steady_clock::now();
  state_on_second(R"({"online": false, "timestamp": 10})");
  SpMessage death;
  ASSERT_TRUE(wait_sp(on_second, [](const SpMessage& m) { return m.kind == "NDEATH"; }, &death)) << bridge_log();
  EXPECT_EQ(metric(death.payload, "bdSeq")->long_value(), bdseq);
  ASSERT_TRUE(wait_sp(on_first, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &birth)) << bridge_log();
  RecordProperty("births_on_the_new_broker_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - moved_at)
                                      .count()));
  EXPECT_TRUE(wait_sp(on_first, [](const SpMessage& m) { return m.topic == "spBv1.0/plant/DBIRTH/box1/IMP_1"; }))
      << bridge_log();
}

// One DDATA per device and pass, not one per table notification: a pass
// publishes its tables one by one and the status rows after each exchange.
// Each channel comes once in a DDATA.
TEST_F(Sparkplug, OneDdataPerDeviceAndPass) {
  const int sub = subscribe_hex("spBv1.0/#");
  start_node();
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; })) << bridge_log();
  const std::string scans = "ksp_device_scans_total{device=\"IMP_1\"}";
  const double first = metric_value(scans);
  const size_t seen = sp_messages(sub).size();
  double last = first;
  ASSERT_TRUE(ksptest::eventually([&] { return (last = metric_value(scans)) >= first + 10; }, 60000)) << bridge_log();
  const std::vector<SpMessage> all = sp_messages(sub);
  int ddata = 0;
  for (size_t i = seen; i < all.size(); ++i) {
    if (all[i].kind != "DDATA" || metric(all[i].payload, "Alarm")) continue;
    ++ddata;
    std::set<uint64_t> aliases;
    for (const Metric& x : all[i].payload.metrics())
      EXPECT_TRUE(aliases.insert(x.alias()).second) << "alias " << x.alias() << " twice in a DDATA";
  }
  EXPECT_GT(ddata, 0);
  // The passes counted meanwhile, and one whose DDATA was still held or
  // on its way at either end.
  EXPECT_LE(ddata, last - first + 2) << ddata << " DDATA over " << last - first << " passes";
}

// A channel's texts changed in the device's configuration and reconfigured
// while the bridge runs: its next JSON payload and the device's next birth
// carry the new description and units, not the ones read at the start.
TEST_F(Sparkplug, NewConfigurationTextsReachTheNextPayloadAndBirth) {
  const int live = subscribe(base_ + "/IMP_1/AI1");
  const int sub = subscribe_hex("spBv1.0/#");
  start_node();
  SpMessage dbirth;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; }, &dbirth)) << bridge_log();
  ASSERT_NE(metric(dbirth.payload, "AI1"), nullptr);
  EXPECT_EQ(property(*metric(dbirth.payload, "AI1"), "Description"), "Supply voltage");
  ASSERT_TRUE(wait_message(live, [](const Message& m) { return m.payload.value("description", "") == "Supply voltage"; }))
      << bridge_log();
  const size_t births = sp_messages(sub).size();

  const std::string folder = config_ + "/IMP_1";
  ChanRecord supply;
  ASSERT_EQ(dm_ReadChannels(folder.c_str(), DM_CHAN_AI, &supply, 0, 1, nullptr, 0, nullptr), 0) << strerror(errno);
  dm_SetChanDescription(&supply, "Supply rail");
  dm_SetChanUnits(&supply, "volt");
  ASSERT_EQ(dm_WriteChannels(nullptr, folder.c_str(), DM_CHAN_AI, &supply, 0, 1, nullptr, 0, nullptr), 0)
      << strerror(errno);
  const std::string said = path("reconfigure.out");
  ASSERT_EQ(system((bin_dir() + "/kspctl reconfigure IMP_1 > " + said + " 2>&1").c_str()), 0)
      << ksptest::read_file(said);

  Message m;
  ASSERT_TRUE(wait_message(
      live, [](const Message& x) { return x.payload.value("description", "") == "Supply rail"; }, &m))
      << ksptest::read_file(said) << bridge_log();
  EXPECT_EQ(m.payload["units"], "volt");
  EXPECT_EQ(m.payload["tag"], "SUPPLY");
  ASSERT_TRUE(wait_sp(
      sub,
      [&](const SpMessage& x) {
        const Metric* ai1 = x.kind == "DBIRTH" ? metric(x.payload, "AI1") : nullptr;
        return ai1 && property(*ai1, "Description") == "Supply rail" && property(*ai1, "engUnit") == "volt";
      },
      nullptr, births))
      << bridge_log();
}

// The broker's bad input on the primary host's STATE topic (what another
// client published there): each message is logged and ignored, and one the
// broker kept does not stop the bridge at its start. An online older than
// the host's last offline is stale: it triggers nothing.
TEST_F(Sparkplug, AMalformedOrStaleHostStateIsLoggedAndIgnored) {
  const int sub = subscribe_hex("spBv1.0/#");
  const std::string state = "spBv1.0/STATE/scada1";
  publish_with(state, {"-r", "-m", R"({"online": 1, "timestamp": 1})"});
  start_node({"--sparkplug-host", "scada1", "--no-json"});
  auto ignored = [&] {
    const std::string log = bridge_log();
    size_t n = 0;
    const std::string said = "that is not 3.0's";
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(ksptest::eventually([&] { return ignored() == 1; })) << bridge_log();
  const char* bad[] = {R"({"online": "yes", "timestamp": 2})", "not JSON", R"({"timestamp": 3})",
                       R"({"online": true})", R"([true])"};
  for (size_t i = 0; i < std::size(bad); ++i) {
    publish_with(state, {"-r", "-m", bad[i]});
    ASSERT_TRUE(ksptest::eventually([&] { return ignored() == i + 2; })) << bad[i] << "\n" << bridge_log();
  }
  EXPECT_EQ(waitpid(bridge_, nullptr, WNOHANG), 0) << bridge_log();
  for (const SpMessage& m : sp_messages(sub)) EXPECT_NE(m.kind, "NBIRTH");
  const uint64_t online_at = unix_ms_now();
  publish_with(state, {"-r", "-m", R"({"online": true, "timestamp": 10})"});
  SpMessage birth;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &birth)) << bridge_log();
  EXPECT_GE(birth.payload.timestamp(), online_at);
  // Bad input while the host is online leaves the node born.
  publish_with(state, {"-m", "garbage"});
  ASSERT_TRUE(ksptest::eventually([&] { return ignored() == std::size(bad) + 2; })) << bridge_log();
  // Offline at 20: the node leaves; an online of 15 is older, one of 30 is not.
  size_t seen = sp_messages(sub).size();
  for (const SpMessage& m : sp_messages(sub)) EXPECT_NE(m.kind, "NDEATH");
  publish_with(state, {"-r", "-m", R"({"online": false, "timestamp": 20})"});
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NDEATH"; }, nullptr, seen)) << bridge_log();
  ASSERT_TRUE(ksptest::eventually([&] {
    const std::string log = bridge_log();
    const size_t went = log.find("went offline");
    return went != std::string::npos && log.find("connected to the broker", went) != std::string::npos;
  })) << bridge_log();
  seen = sp_messages(sub).size();
  publish_with(state, {"-r", "-m", R"({"online": true, "timestamp": 15})"});
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("older than the last offline") != std::string::npos; }))
      << bridge_log();
  const uint64_t back_at = unix_ms_now();
  publish_with(state, {"-r", "-m", R"({"online": true, "timestamp": 30})"});
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &birth, seen)) << bridge_log();
  EXPECT_GE(birth.payload.timestamp(), back_at);
  // The retained bad message again at the next start: the bridge runs on.
  publish_with(state, {"-r", "-m", R"({"online": "yes"})"});
  ASSERT_TRUE(ksptest::eventually([&] { return ignored() == std::size(bad) + 3; })) << bridge_log();
  stop_bridge();
  start_node({"--sparkplug-host", "scada1", "--no-json"});
  ASSERT_TRUE(ksptest::eventually([&] { return ignored() == std::size(bad) + 4; })) << bridge_log();
  EXPECT_EQ(waitpid(bridge_, nullptr, WNOHANG), 0) << bridge_log();
}

// An orderly stop: the NDEATH once, and a DISCONNECT the broker takes (it
// logs a clean disconnection and discards the will). A goodbye sent while
// the broker still acknowledged the NDEATH looked lost to it: the will went
// out as a second NDEATH. Three rounds, since that was a race.
TEST_F(Sparkplug, AnOrderlyStopSendsOneNdeathAndDisconnectsCleanly) {
  const int sub = subscribe_hex("spBv1.0/#");
  const std::string id = "bridge-stop-test";
  for (int round = 0; round < 3; ++round) {
    const size_t seen = sp_messages(sub).size();
    start_node({"--client-id", id});
    SpMessage birth;
    ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NBIRTH"; }, &birth, seen)) << bridge_log();
    const uint64_t bdseq = metric(birth.payload, "bdSeq")->long_value();
    const size_t logged = ksptest::read_file(path("mosquitto.log")).size();
    ASSERT_EQ(stop_bridge(), 0);
    // The broker is done with the connection once it logged its end.
    std::string broker_log;
    ASSERT_TRUE(ksptest::eventually([&] {
      broker_log = ksptest::read_file(path("mosquitto.log")).substr(logged);
      return broker_log.find("Client " + id + " ") != std::string::npos;
    })) << broker_log;
    EXPECT_NE(broker_log.find("Client " + id + " disconnected.\n"), std::string::npos) << broker_log;
    // A marker after it: what the broker sent for the connection came first.
    publish_with("spBv1.0/plant/NDATA/marker", {"-m", "x"});
    ASSERT_TRUE(ksptest::eventually([&] {
      const std::vector<Message> all = messages(sub);
      return !all.empty() && all.back().topic == "spBv1.0/plant/NDATA/marker";
    }));
    int deaths = 0;
    const std::vector<SpMessage> all = sp_messages(sub);
    for (size_t i = seen; i < all.size(); ++i)
      if (all[i].kind == "NDEATH") {
        ++deaths;
        EXPECT_EQ(metric(all[i].payload, "bdSeq")->long_value(), bdseq);
      }
    EXPECT_EQ(deaths, 1) << "round " << round << "\n" << broker_log;
  }
}

// The primary host offline on the broker: the node is not born, so the
// value changes wait in the store while the JSON topics go on live; when
// the host is back, the births, then the kept changes as historical DDATA
// in order, then live ones.
TEST_F(Sparkplug, ChangesWhileThePrimaryHostIsOfflineComeAsHistoricalAfterItsReturn) {
  ASSERT_EQ(control("signal 0 8 1 {\"signal\":\"ramp\",\"value\":0,\"rate\":1}").substr(0, 2), "OK");
  const int sub = subscribe_hex("spBv1.0/#");
  const int json = subscribe(base_ + "/IMP_1/AI141");
  start_node({"--sparkplug-host", "scada1"});
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("connected to the broker") != std::string::npos; }));
  publish_with("spBv1.0/STATE/scada1", {"-r", "-m", "{\"online\": true, \"timestamp\": 2}"});
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; })) << bridge_log();
  const size_t seen = sp_messages(sub).size();
  publish_with("spBv1.0/STATE/scada1", {"-r", "-m", "{\"online\": false, \"timestamp\": 3}"});
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NDEATH"; }, nullptr, seen)) << bridge_log();
  ASSERT_TRUE(ksptest::eventually([&] {
    const std::string log = bridge_log();
    const size_t went = log.find("went offline");
    return went != std::string::npos && log.find("connected to the broker", went) != std::string::npos;
  })) << bridge_log();
  // The JSON topics live meanwhile.
  const size_t json_seen = messages(json).size();
  ASSERT_TRUE(ksptest::eventually([&] {
    const std::vector<Message> all = messages(json);
    for (size_t i = json_seen; i < all.size(); ++i)
      if (all[i].payload.is_object() && !all[i].payload.value("historical", false)) return true;
    return false;
  })) << bridge_log();
  ASSERT_TRUE(ksptest::eventually([&] { return metric_value("ksp_bridge_history_kept_total") >= 20; }, 40000))
      << bridge_log();
  publish_with("spBv1.0/STATE/scada1", {"-r", "-m", "{\"online\": true, \"timestamp\": 4}"});
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        return metric_value("ksp_bridge_history_rows") == 0 &&
               metric_value("ksp_bridge_history_forwarded_total{kind=\"sparkplug\"}") >= 20;
      },
      60000))
      << bridge_log();
  // After the second births: historical DDATA first, in order per alias.
  ASSERT_TRUE(wait_sp(
      sub,
      [](const SpMessage& m) {
        if (m.kind != "DDATA") return false;
        for (const Metric& x : m.payload.metrics())
          if (!x.is_historical() && x.name() != "Alarm") return true;
        return false;
      },
      nullptr, seen))
      << bridge_log();
  const std::vector<SpMessage> all = sp_messages(sub);
  size_t dbirths = 0;
  int historical = 0;
  bool live = false;
  std::map<uint64_t, uint64_t> newest;
  for (size_t i = seen; i < all.size(); ++i) {
    if (all[i].kind == "DBIRTH") ++dbirths;
    if (all[i].kind != "DDATA") continue;
    EXPECT_EQ(dbirths, 1u) << "a DDATA before the births";
    for (const Metric& x : all[i].payload.metrics()) {
      if (x.name() == "Alarm") continue;
      if (!x.is_historical()) {
        live = true;
        continue;
      }
      EXPECT_FALSE(live) << "a historical metric after a live one";
      ++historical;
      EXPECT_TRUE(x.has_timestamp());
      EXPECT_LE(newest[x.alias()], x.timestamp()) << x.alias();
      newest[x.alias()] = x.timestamp();
    }
  }
  EXPECT_GE(historical, 20);
  EXPECT_TRUE(live);
}

// The same messages decoded by the npm sparkplug-payload decoder, which
// nobody here wrote: births and deaths, data, a rebirth and a write.
class SparkplugDecodedByAnother : public Sparkplug {
 protected:
  void SetUp() override {
    Sparkplug::SetUp();
    if (HasFatalFailure()) return;
    if (!ksptest::install_npm_packages(KSP_TAHU_DIR, KSP_TAHU_SRC, path("npm.log")))
      GTEST_SKIP() << "cannot install the npm package sparkplug-payload (are Node.js and the npm registry there?): "
                   << ksptest::read_file(path("npm.log"));
  }
  // Every message of subscriber `index` as the decoder reads it.
  std::vector<nlohmann::json> decoded(int index) {
    const std::string out = path("decoded.txt");
    const std::string cmd = "NODE_PATH=" + std::string(KSP_TAHU_DIR) + "/node_modules node " +
                            std::string(KSP_TAHU_SRC) + "/decode.js " + path("sub" + std::to_string(index) + ".txt") +
                            " > " + out + " 2> " + path("decode.err");
    EXPECT_EQ(system(cmd.c_str()), 0) << ksptest::read_file(path("decode.err"));
    std::vector<nlohmann::json> all;
    std::istringstream in(ksptest::read_file(out));
    for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line, nullptr, false));
    return all;
  }
  static std::string kind_of(const nlohmann::json& m) {
    const std::string t = m.value("topic", "");
    const size_t a = t.find('/', 8), b = t.find('/', a + 1);
    return t.substr(a + 1, b - a - 1);
  }
  static const nlohmann::json* metric_of(const nlohmann::json& m, const std::string& name) {
    for (const auto& x : m["payload"]["metrics"])
      if (x.value("name", "") == name) return &x;
    return nullptr;
  }
  // A metric's property as the decoder gives it ({"type", "value"}), or nullptr.
  static const nlohmann::json* property_of(const nlohmann::json& metric, const std::string& key) {
    const auto p = metric.find("properties");
    if (p == metric.end() || !p->is_object()) return nullptr;
    const auto v = p->find(key);
    return v == p->end() ? nullptr : &*v;
  }
};

TEST_F(SparkplugDecodedByAnother, EveryMessageKindDecodesAndHoldsTogether) {
  const int sub = subscribe_hex("spBv1.0/#");
  start_node({"--allow-set", "AI81"});
  SpMessage dbirth;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; }, &dbirth)) << bridge_log();
  const uint64_t valve = metric(dbirth.payload, "AI81")->alias();
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("connected to the broker") != std::string::npos; }));
  size_t seen = sp_messages(sub).size();
  command(topic("NCMD"), [](Metric* m) {
    m->set_name("Node Control/Rebirth");
    m->set_datatype(11);
    m->set_boolean_value(true);
  });
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; }, nullptr, seen)) << bridge_log();
  command(topic("DCMD", "IMP_1"), [&](Metric* m) {
    m->set_alias(valve);
    m->set_datatype(9);
    m->set_float_value(4.5f);
  });
  ASSERT_TRUE(wait_sp(sub, [&](const SpMessage& m) {
    if (m.kind != "DDATA") return false;
    for (const Metric& x : m.payload.metrics())
      if (x.alias() == valve && x.float_value() == 4.5f) return true;
    return false;
  })) << bridge_log();
  command(topic("DCMD", "IMP_1"), [](Metric* m) {
    m->set_name("AI1");
    m->set_float_value(1);
  });
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NDATA"; })) << bridge_log();
  // The square wave on AI42 raises a high alarm and clears it: a DDATA
  // whose status word keeps the side (bit 2) without the alarm (bit 11).
  const uint64_t wave = metric(dbirth.payload, "AI42")->alias();
  auto status_of = [](const Metric& x) -> int64_t {
    for (int i = 0; i < x.properties().keys_size(); ++i)
      if (x.properties().keys(i) == "Status") return static_cast<int64_t>(x.properties().values(i).long_value());
    return -1;
  };
  ASSERT_TRUE(wait_sp(
      sub,
      [&](const SpMessage& m) {
        if (m.kind != "DDATA") return false;
        for (const Metric& x : m.payload.metrics())
          if (x.alias() == wave && status_of(x) >= 0 && (status_of(x) & 4) && !(status_of(x) & 0x800)) return true;
        return false;
      },
      nullptr, 0, 40000))
      << bridge_log();
  seen = sp_messages(sub).size();
  kill(bridge_, SIGKILL);
  ksptest::wait_exit(bridge_, 10000);
  bridge_ = -1;
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "NDEATH"; }, nullptr, seen, 20000));
  seen = sp_messages(sub).size();
  start_node({"--allow-set", "AI81"});
  ASSERT_TRUE(wait_sp(sub, [](const SpMessage& m) { return m.kind == "DBIRTH"; }, nullptr, seen)) << bridge_log();

  const std::vector<nlohmann::json> all = decoded(sub);
  std::set<std::string> kinds;
  std::vector<uint64_t> births_bdseq, deaths_bdseq;
  std::map<uint64_t, std::string> aliases;
  int64_t last_seq = -1;
  bool wrote = false, cleared_high = false;
  int statuses = 0, supply_valid = 0;
  for (const nlohmann::json& m : all) {
    ASSERT_TRUE(m.is_object() && m.contains("payload")) << m.dump();
    const std::string kind = kind_of(m);
    if (kind == "NCMD" || kind == "DCMD") continue;  // the test's own commands
    kinds.insert(kind);
    const nlohmann::json& p = m["payload"];
    if (kind == "NBIRTH") {
      births_bdseq.push_back(metric_of(m, "bdSeq")->at("value").get<uint64_t>());
      EXPECT_EQ(metric_of(m, "bdSeq")->value("type", ""), "UInt64");
      EXPECT_EQ(metric_of(m, "Node Control/Rebirth")->at("value"), false);
      // Every node metric's value where its datatype puts it.
      for (const auto& x : p["metrics"]) EXPECT_FALSE(!x.contains("value") || x["value"].is_null()) << x.dump();
      EXPECT_EQ(metric_of(m, "Server/Devices")->value("type", ""), "Int32");
      EXPECT_EQ(metric_of(m, "Server/Devices")->at("value"), 1);
      EXPECT_EQ(p.value("seq", -1), 0);
      last_seq = 0;
      aliases.clear();
      continue;
    }
    if (kind == "NDEATH") {
      deaths_bdseq.push_back(metric_of(m, "bdSeq")->at("value").get<uint64_t>());
      continue;
    }
    // seq: one more than the message before, since the NBIRTH.
    EXPECT_EQ(p.value("seq", int64_t{-1}), (last_seq + 1) % 256) << m.dump().substr(0, 600);
    last_seq = p.value("seq", int64_t{-1});
    if (kind == "DBIRTH") {
      for (const auto& x : p["metrics"])
        if (x.contains("alias")) aliases[x["alias"].get<uint64_t>()] = x["name"];
      EXPECT_EQ(metric_of(m, "AI1")->value("type", ""), "Float");
    }
    if (kind == "DDATA")
      for (const auto& x : p["metrics"]) {
        if (x.value("name", "") == "Alarm") continue;
        ASSERT_TRUE(x.contains("alias")) << x.dump();
        EXPECT_TRUE(aliases.count(x["alias"].get<uint64_t>())) << x.dump();
        if (x["alias"].get<uint64_t>() == valve && x["value"] == 4.5) wrote = true;
      }
    if (kind != "DBIRTH" && kind != "DDATA") continue;
    // The status properties: Status a UInt32 the decoder reads (3.0 puts it
    // in long_value), Quality its invalid bit, Alarm its alarm bit (11).
    for (const auto& x : p["metrics"]) {
      const nlohmann::json* status = property_of(x, "Status");
      if (kind == "DBIRTH" && x.value("name", "") != "Alarm") {
        EXPECT_NE(status, nullptr) << x.dump();
      }
      if (!status) continue;
      ++statuses;
      EXPECT_EQ(status->value("type", ""), "UInt32") << x.dump();
      ASSERT_TRUE(status->contains("value") && (*status)["value"].is_number_unsigned()) << x.dump();
      const uint64_t word = (*status)["value"].get<uint64_t>();
      const nlohmann::json* quality = property_of(x, "Quality");
      const nlohmann::json* alarm = property_of(x, "Alarm");
      ASSERT_TRUE(quality && alarm) << x.dump();
      EXPECT_EQ(quality->at("value"), (word & 0x20) ? 0 : 192) << x.dump();
      EXPECT_EQ(alarm->at("value"), (word & 0x800) != 0) << x.dump();
      const std::string name = kind == "DBIRTH" ? x.value("name", "") : aliases[x.value("alias", uint64_t{0})];
      if (name == "AI3") {
        EXPECT_NE(word & 0x20, 0u) << "the open thermocouple is invalid";
      }
      // The supply reads valid: the decoder must see its invalid bit clear
      // at least once (a failed pass marks every channel invalid for a
      // while, which a loaded machine may show in one of the messages).
      if (name == "AI1" && !(word & 0x20)) ++supply_valid;
      if (name == "AI42" && (word & 4) && !(word & 0x800)) {
        cleared_high = true;
        EXPECT_EQ(alarm->at("value"), false) << x.dump();
      }
    }
  }
  EXPECT_GT(statuses, 0);
  EXPECT_GT(supply_valid, 0) << "the supply (AI1) never read valid";
  EXPECT_TRUE(cleared_high) << "no DDATA of AI42 after its high alarm cleared";
  for (const char* kind : {"NBIRTH", "DBIRTH", "DDATA", "NDATA", "NDEATH"}) EXPECT_TRUE(kinds.count(kind)) << kind;
  // Two sessions and a rebirth: births 0,0 of the first session's bdSeq,
  // then the next; the will of the first carries its bdSeq.
  ASSERT_EQ(births_bdseq.size(), 3u);
  EXPECT_EQ(births_bdseq[0], births_bdseq[1]);
  EXPECT_EQ(births_bdseq[2], (births_bdseq[0] + 1) % 256);
  ASSERT_EQ(deaths_bdseq.size(), 1u);
  EXPECT_EQ(deaths_bdseq[0], births_bdseq[0]);
  EXPECT_TRUE(wrote) << "no DDATA of the written value";
}

}  // namespace
}  // namespace bridgetest

namespace bridgetest {
namespace {

// Store and forward: the bridge loses its broker (the relay to it stops)
// while the values change, is killed meanwhile and started again; once the
// broker is back, every change kept meanwhile arrives once, marked
// historical, in time order and before any live change of its channel: as
// JSON on the channel's topic, and as DDATA that the npm decoder reads with
// is_historical and the readings' own times.
TEST_F(SparkplugDecodedByAnother, ChangesKeptThroughAnOutageAndAKillArriveOnceHistoricalInOrderBeforeLiveOnes) {
  ASSERT_EQ(control("signal 0 8 1 {\"signal\":\"ramp\",\"value\":0,\"rate\":1}").substr(0, 2), "OK");
  const int json = subscribe(base_ + "/IMP_1/+");
  const int sp = subscribe_hex("spBv1.0/#");
  start_relay();
  start_node();
  ASSERT_TRUE(wait_sp(sp, [](const SpMessage& m) { return m.kind == "DDATA"; })) << bridge_log();
  const std::string ramp = base_ + "/IMP_1/AI141";
  ASSERT_TRUE(wait_message(json, [&](const Message& m) { return m.topic == ramp; })) << bridge_log();

  stop_relay();
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("lost the broker") != std::string::npos; }, 30000));
  const std::string kept = "ksp_bridge_history_kept_total";
  ASSERT_TRUE(ksptest::eventually([&] { return metric_value(kept) >= 40; }, 40000)) << bridge_log();
  // Killed meanwhile: what it committed waits on disk for the next one.
  const double kept_first = metric_value(kept);
  kill(bridge_, SIGKILL);
  ksptest::wait_exit(bridge_, 10000);
  bridge_ = -1;
  start_node();
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("wait in") != std::string::npos; }))
      << bridge_log();
  ASSERT_TRUE(ksptest::eventually([&] { return metric_value(kept) >= 40; }, 40000)) << bridge_log();

  const size_t json_before = messages(json).size();
  start_relay();
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        return metric_value("ksp_bridge_history_rows") == 0 &&
               metric_value("ksp_bridge_history_forwarded_total{kind=\"json\"}") > 0 &&
               metric_value("ksp_bridge_history_forwarded_total{kind=\"sparkplug\"}") > 0;
      },
      60000))
      << bridge_log();
  // Live again: a change of the ramp that is not historical.
  auto historical = [](const Message& m) { return m.payload.is_object() && m.payload.value("historical", false); };
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        const std::vector<Message> all = messages(json);
        for (size_t i = json_before; i < all.size(); ++i)
          if (all[i].topic == ramp && !historical(all[i]) && i > json_before + 1) {
            bool after_history = false;
            for (size_t j = json_before; j < i; ++j) after_history = after_history || historical(all[j]);
            if (after_history) return true;
          }
        return false;
      },
      30000))
      << bridge_log();
  const double kept_second = metric_value(kept);
  EXPECT_EQ(metric_value("ksp_bridge_history_dropped_total{reason=\"size\"}"), 0);

  // JSON: every kept change once, in order per channel, and no live change
  // of a channel between the first and the last historical message.
  auto channel_topic = [&](const std::string& t) {
    const std::string last = t.substr(t.rfind('/') + 1);
    return last != "state" && last != "alarms" && last != "error";
  };
  const std::vector<Message> all = messages(json);
  size_t first = all.size(), last = 0, count = 0;
  std::set<std::pair<std::string, std::string>> seen;
  std::map<std::string, std::string> newest;  // topic -> time of its last historical message
  for (size_t i = json_before; i < all.size(); ++i) {
    // Channels only: the alarm messages that waited are historical too.
    if (!historical(all[i]) || !channel_topic(all[i].topic)) continue;
    ++count;
    first = std::min(first, i);
    last = i;
    const std::string time = all[i].payload.value("time", "");
    EXPECT_TRUE(seen.emplace(all[i].topic, time).second) << "twice: " << all[i].topic << " " << time;
    EXPECT_LT(newest[all[i].topic], time) << all[i].topic << " out of order";
    newest[all[i].topic] = time;
  }
  EXPECT_GE(static_cast<double>(count), kept_first + kept_second) << "kept changes that never arrived";
  for (size_t i = first; i < last; ++i)
    EXPECT_FALSE(channel_topic(all[i].topic) && !historical(all[i]) && !all[i].text.empty())
        << "a live change among the historical ones: " << all[i].topic << " " << all[i].text;
  for (size_t i = last + 1; i < all.size(); ++i)
    if (newest.count(all[i].topic) && !historical(all[i])) {
      EXPECT_GT(all[i].payload.value("time", ""), newest[all[i].topic]) << all[i].topic;
    }

  // Sparkplug, as the npm decoder reads it: after the new session's
  // births, DDATA whose every metric is historical with its own time, in
  // order per alias, each once; then live ones.
  const std::vector<nlohmann::json> decoded_all = decoded(sp);
  auto is_historical = [](const nlohmann::json& x) {
    return x.value("isHistorical", false) || x.value("is_historical", false);
  };
  size_t births = 0;
  int historical_metrics = 0;
  bool live_after = false;
  std::map<uint64_t, uint64_t> newest_ms;
  std::set<std::pair<uint64_t, uint64_t>> seen_sp;
  for (const nlohmann::json& m : decoded_all) {
    ASSERT_TRUE(m.is_object() && m.contains("payload")) << m.dump();
    const std::string kind = kind_of(m);
    if (kind == "DBIRTH") ++births;
    if (kind != "DDATA" || births < 2) continue;
    bool any_historical = false, any_live = false;
    for (const auto& x : m["payload"]["metrics"]) {
      if (x.value("name", "") == "Alarm") continue;
      (is_historical(x) ? any_historical : any_live) = true;
      if (!is_historical(x)) continue;
      ++historical_metrics;
      ASSERT_TRUE(x.contains("timestamp") && x.contains("alias")) << x.dump();
      const uint64_t alias = x["alias"].get<uint64_t>(), ms = x["timestamp"].get<uint64_t>();
      EXPECT_TRUE(seen_sp.emplace(alias, ms).second) << "twice: " << x.dump();
      EXPECT_LE(newest_ms[alias], ms) << "out of order: " << x.dump();
      newest_ms[alias] = ms;
    }
    EXPECT_FALSE(any_historical && any_live) << m.dump().substr(0, 600);
    EXPECT_FALSE(any_historical && live_after) << "historical after live: " << m.dump().substr(0, 600);
    if (any_live && historical_metrics > 0) live_after = true;
  }
  EXPECT_GE(historical_metrics, kept_first) << "kept changes that never arrived as DDATA";
}

}  // namespace
}  // namespace bridgetest
