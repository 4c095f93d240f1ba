// The bridge on a real broker cluster: three nats-server nodes with MQTT
// and JetStream (streams kept on all three), on loopback ports of the
// test's own. The node the bridge is on is killed while alarms and values
// flow: the bridge goes on to another node, sends its picture again, and a
// durable QoS-1 subscriber on a surviving node has every alarm of the
// journal, each once after deduplication by its place in the journal.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "bridge_world.h"
#include "process.h"

namespace bridgetest {
namespace {

constexpr const char* kNats = "/usr/sbin/nats-server";

struct NatsNode {
  std::string name;
  pid_t pid = -1;
  int mqtt = 0;  // the MQTT port it chose
  std::string log;
};

class NatsCluster : public BridgeWorld {
 protected:
  void SetUp() override {
    if (access(kNats, X_OK) != 0) GTEST_SKIP() << "nats-server is not installed (Debian package nats-server)";
    BridgeWorld::SetUp();
  }
  void TearDown() override {
    for (NatsNode& n : nodes_)
      if (n.pid > 0 && waitpid(n.pid, nullptr, WNOHANG) == 0) {
        kill(n.pid, SIGTERM);
        ksptest::wait_exit(n.pid, 10000);
      }
    BridgeWorld::TearDown();
  }

  // Three nodes. The route ports are named in every node's settings, so
  // they are picked first; a node that finds its port taken ends, and the
  // cluster is started again on others. Client and MQTT ports are the
  // nodes' own choice (-1), read from their logs.
  void start_cluster() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (try_cluster()) return;
      for (NatsNode& n : nodes_)
        if (n.pid > 0) {
          kill(n.pid, SIGKILL);
          waitpid(n.pid, nullptr, 0);
        }
      nodes_.clear();
    }
    FAIL() << "the NATS cluster did not start";
  }

  bool try_cluster() {
    int routes[3];
    for (int& r : routes) r = ksptest::free_loopback_port();
    std::string route_list;
    for (int r : routes) route_list += std::string(route_list.empty() ? "" : ", ") + "\"nats-route://127.0.0.1:" +
                                       std::to_string(r) + "\"";
    for (int i = 0; i < 3; ++i) {
      NatsNode n;
      n.name = "n" + std::to_string(i + 1);
      n.log = path(n.name + ".log");
      std::filesystem::remove_all(path(n.name));
      ksptest::write_file(path(n.name + ".conf"), "server_name: \"" + n.name +
                                                      "\"\n"
                                                      "listen: \"127.0.0.1:-1\"\n"
                                                      "jetstream { store_dir: \"" +
                                                      path(n.name) +
                                                      "\" }\n"
                                                      "cluster {\n  name: \"plant\"\n  listen: \"127.0.0.1:" +
                                                      std::to_string(routes[i]) + "\"\n  routes: [" + route_list +
                                                      "]\n}\n"
                                                      "mqtt {\n  listen: \"127.0.0.1:-1\"\n  stream_replicas: 3\n}\n");
      n.pid = ksptest::spawn(kNats, {"-c", path(n.name + ".conf")}, n.log);
      nodes_.push_back(n);
    }
    // Each node listens for MQTT, and the cluster has a JetStream leader.
    const std::regex mqtt("Listening for MQTT clients on mqtt://127\\.0\\.0\\.1:([0-9]+)");
    bool ended = false;
    const bool up = ksptest::eventually(
        [&] {
          bool all = true, leader = false;
          for (NatsNode& n : nodes_) {
            if (waitpid(n.pid, nullptr, WNOHANG) == n.pid) {
              n.pid = -1;
              ended = true;
              return true;
            }
            const std::string log = ksptest::read_file(n.log);
            std::smatch m;
            if (std::regex_search(log, m, mqtt)) n.mqtt = std::stoi(m[1]);
            all = all && n.mqtt > 0;
            leader = leader || log.find("new metadata leader") != std::string::npos;
          }
          return all && leader;
        },
        60000);
    return up && !ended;
  }

  std::string mqtt_of(const NatsNode& n) const { return "127.0.0.1:" + std::to_string(n.mqtt); }

  // A durable QoS-1 subscriber (MQTT 3.1.1, kept session) on `n`,
  // subscribed once a probe it should see has arrived.
  int durable_subscriber(const NatsNode& n, const std::vector<std::string>& filters) {
    const int index = static_cast<int>(subscribers_.size());
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(n.mqtt), "-q", "1", "-c",
                                     "-i", "durable-" + std::to_string(index), "-V", "mqttv311", "-v"};
    for (const std::string& f : filters) args.insert(args.end(), {"-t", f});
    const std::string out = path("sub" + std::to_string(index) + ".txt");
    subscribers_.push_back(ksptest::spawn("/usr/bin/mosquitto_sub", args, out));
    const std::string probe = base_ + "/probe/alarms";
    EXPECT_TRUE(ksptest::eventually([&] {
      const pid_t p = ksptest::spawn("/usr/bin/mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(n.mqtt), "-t",
                                                                probe, "-q", "1", "-V", "mqttv311", "-m", "probe"},
                                     path("pub.log"));
      ksptest::wait_exit(p, 10000);
      for (const Message& m : messages(index))
        if (m.topic == probe) return true;
      return false;
    }));
    return index;
  }

  // The journal's lines as (inode, line number).
  std::vector<std::pair<uint64_t, uint64_t>> journal_lines() {
    const std::string file = root_ + "/ALARMS/journal.log";
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return {};
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::istringstream in(ksptest::read_file(file));
    uint64_t n = 0;
    for (std::string line; std::getline(in, line);) out.emplace_back(static_cast<uint64_t>(st.st_ino), ++n);
    return out;
  }

  std::vector<NatsNode> nodes_;
};

// nats-server 2.9 refuses '.' in MQTT topic names, and every Sparkplug
// topic begins with "spBv1.0": it closes the connection whose will is the
// NDEATH before accepting it. The bridge says so (once, not at every
// attempt) and counts each attempt.
TEST_F(NatsCluster, ABrokerThatClosesTheConnectionBeforeAcceptingItIsLoggedAndCounted) {
  ksptest::write_file(path("single.conf"), "server_name: \"s1\"\nlisten: \"127.0.0.1:-1\"\njetstream { store_dir: \"" +
                                               path("single") + "\" }\nmqtt { listen: \"127.0.0.1:-1\" }\n");
  NatsNode n;
  n.name = "s1";
  n.log = path("single.log");
  n.pid = ksptest::spawn(kNats, {"-c", path("single.conf")}, n.log);
  nodes_.push_back(n);
  const std::regex mqtt("Listening for MQTT clients on mqtt://127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(ksptest::eventually([&] {
    std::smatch m;
    const std::string log = ksptest::read_file(n.log);
    if (!std::regex_search(log, m, mqtt)) return false;
    nodes_[0].mqtt = std::stoi(m[1]);
    return true;
  })) << ksptest::read_file(n.log);
  bridge_hosts_ = mqtt_of(nodes_[0]);
  start_bridge({"--mqtt-version", "4", "--sparkplug", "plant", "--sparkplug-node", "box1"});
  auto closed = [&] {
    std::istringstream in(curl());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ksp_bridge_broker_connect_failures_total{reason=\"closed\"} ", 0) == 0)
        return strtod(line.c_str() + line.find("} ") + 2, nullptr);
    return -1.0;
  };
  ASSERT_TRUE(ksptest::eventually([&] { return closed() >= 3; }, 30000)) << bridge_log();
  const std::string log = bridge_log();
  const std::string said = "broker " + mqtt_of(nodes_[0]) + ": closed the connection before accepting it";
  const size_t first = log.find(said);
  ASSERT_NE(first, std::string::npos) << log;
  // Said once: the attempts after it within the minute are only counted.
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
  EXPECT_NE(ksptest::read_file(n.log).find("not supported for MQTT topics"), std::string::npos);
}

TEST_F(NatsCluster, AKilledNodeLosesNoAlarmAndTheBridgeMovesOn) {
  start_cluster();
  ASSERT_FALSE(HasFatalFailure());
  const int durable = durable_subscriber(nodes_[2], {base_ + "/+/alarms", base_ + "/bridge/#"});
  bridge_hosts_ = mqtt_of(nodes_[0]) + "," + mqtt_of(nodes_[1]) + "," + mqtt_of(nodes_[2]);
  start_bridge({"--mqtt-version", "4", "--keepalive", "5"});
  ASSERT_TRUE(ksptest::eventually([&] {
    return bridge_log().find("connected to the broker " + mqtt_of(nodes_[0])) != std::string::npos;
  })) << bridge_log();
  // Alarms flow (the square wave on AI42 raises and clears one every 5 s).
  auto alarms = [&] {
    std::set<std::pair<uint64_t, uint64_t>> seen;
    for (const Message& m : messages(durable))
      if (m.payload.is_object() && m.payload.contains("journal_seq"))
        seen.emplace(m.payload["journal_inode"].get<uint64_t>(), m.payload["journal_seq"].get<uint64_t>());
    return seen;
  };
  ASSERT_TRUE(ksptest::eventually([&] { return alarms().size() >= 2; }, 60000)) << bridge_log();

  // The node the bridge is on dies.
  const size_t logged = bridge_log().size();
  const auto killed_at = std::chrono::steady_clock::now();
  kill(nodes_[0].pid, SIGKILL);
  ksptest::wait_exit(nodes_[0].pid, 10000);
  nodes_[0].pid = -1;
  std::string moved_to;
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        const std::string log = bridge_log();
        const size_t at = log.find("connected to the broker ", logged);
        if (at == std::string::npos) return false;
        moved_to = log.substr(at + 24, log.find('\n', at) - at - 24);
        return true;
      },
      60000))
      << bridge_log();
  const auto moved_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at).count();
  RecordProperty("failover_ms", static_cast<int>(moved_ms));
  EXPECT_TRUE(moved_to == mqtt_of(nodes_[1]) || moved_to == mqtt_of(nodes_[2])) << moved_to;
  // Its picture again on the new node: the presence, online. The time to
  // it is the failover a client sees: the new node takes the bridge's QoS-1
  // messages once JetStream has new leaders for what the dead node led.
  EXPECT_TRUE(ksptest::eventually([&] {
    int online = 0;
    for (const Message& m : messages(durable))
      if (m.topic.rfind(base_ + "/bridge/", 0) == 0 && m.payload.value("online", false)) ++online;
    return online >= 2;
  }, 60000)) << bridge_log();
  RecordProperty("presence_again_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - killed_at)
                                                           .count()));

  // More alarms after the move; then every journal line from the first
  // one the subscriber got is there, each once, and nothing else.
  const size_t before = journal_lines().size();
  ASSERT_TRUE(ksptest::eventually([&] { return journal_lines().size() >= before + 3; }, 60000));
  const std::vector<std::pair<uint64_t, uint64_t>> journal = journal_lines();
  const auto first = *alarms().begin();
  std::set<std::pair<uint64_t, uint64_t>> expected;
  for (const auto& line : journal)
    if (line >= first) expected.insert(line);
  EXPECT_TRUE(ksptest::eventually(
      [&] {
        const auto got = alarms();
        for (const auto& e : expected)
          if (!got.count(e)) return false;
        return true;
      },
      60000))
      << bridge_log();
  for (const auto& got : alarms()) {
    EXPECT_TRUE(got <= journal.back()) << "an alarm that is not in the journal: " << got.second;
  }
  std::map<std::pair<uint64_t, uint64_t>, int> copies;
  for (const Message& m : messages(durable))
    if (m.payload.is_object() && m.payload.contains("journal_seq"))
      ++copies[{m.payload["journal_inode"].get<uint64_t>(), m.payload["journal_seq"].get<uint64_t>()}];
  int doubled = 0;
  for (const auto& [line, n] : copies) doubled += n > 1;
  // At least once: a message in flight at the kill may come twice; the
  // sequence number is what makes each count once.
  RecordProperty("alarms_received_twice", doubled);
}

}  // namespace
}  // namespace bridgetest
