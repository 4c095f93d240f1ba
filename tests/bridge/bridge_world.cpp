/*
 * A gtest fixture that brings up, as separate processes, a simulator, a Mosquitto broker, kspd and
 * the bridge, then lets each test observe the traffic. SetUp runs the two hooks, writes the
 * example device folder, starts the simulator, broker and kspd in that order, and waits until kspd
 * has published a valid pass; TearDown stops the processes roughly in reverse. Subscribers are
 * mosquitto_sub processes, each writing to its own file, which messages() parses again on every
 * call. The fields port_, bridge_hosts_ and metrics_port_ are set by the start_* methods and read
 * by the later calls, so the broker must start before the relay, the subscribers or the bridge.
 */
#include "bridge_world.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dm/platform.h"
#include "dm/tables.h"
#include "process.h"

namespace bridgetest {

void BridgeWorld::SetUp() {
  SimTest::SetUp();
  before_broker();
  // An ASSERT failing inside a hook only leaves the hook, so this check is what stops SetUp.
  if (HasFatalFailure()) return;
  config_ = root_ + "/CURRENT_CONFIG";
  std::filesystem::create_directories(config_);
  std::filesystem::copy_file(std::string(KSP_SOURCE_DIR) + "/examples/config/DEVCAP.TXT", config_ + "/DEVCAP.TXT");
  // The example device on the simulator's card (as the demo runs it) or on
  // the interface the test chose.
  const pid_t maker =
      ksptest::spawn(bin_dir() + "/make_example_config", {config_ + "/IMP_1", interface_}, path("make.log"));
  const int made = ksptest::wait_exit(maker, 20000);
  // Both a normal exit and status 0 are required; otherwise the tool's own log is attached to the
  // failure.
  ASSERT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) == 0) << ksptest::read_file(path("make.log"));
  before_server();
  if (HasFatalFailure()) return;
  start_sim(ksptest::read_file(std::string(KSP_SOURCE_DIR) + "/examples/plant.json"));
  start_broker();
  server_ = ksptest::spawn(bin_dir() + "/kspd", {"--grace-ms", "5000"}, path("kspd.log"));
  ASSERT_GT(server_, 0);
  // The scanner runs and has published a pass (the supply reading is valid).
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        size_t length = 0;
        void* t = dm_ShmOpen("dm_AI", &length);
        if (!t) return false;
        // Bit 5 starts set, so a missing or too short table counts as not ready; the poll succeeds
        // only once bit 5 of the 32-bit word at byte 20 of the table data reads clear.
        uint32_t s = 1u << 5;
        if (length >= sizeof(TableHeader) + sizeof(ValueTableData) + 4) memcpy(&s, dm_TableData(t) + 20, 4);
        // The table is mapped again on each poll, so each mapping is released here.
        munmap(t, length);
        return (s & (1u << 5)) == 0;
      },
      60000))
      << ksptest::read_file(path("kspd.log"));
}

void BridgeWorld::TearDown() {
  // Subscribers go first, then the bridge and the relay it may use, then kspd, and the brokers
  // last, so that no client outlives its broker.
  for (pid_t p : subscribers_) {
    kill(p, SIGTERM);
    ksptest::wait_exit(p, 5000);
  }
  if (bridge_ > 0) stop_bridge();
  stop_relay();
  if (server_ > 0) {
    kill(server_, SIGTERM);
    ksptest::wait_exit(server_, 20000);
  }
  stop_broker();
  for (pid_t p : other_brokers_) {
    // waitpid returns 0 only while the child still runs; an exited child is reaped here, and a
    // failing call returns -1, so both are skipped.
    if (waitpid(p, nullptr, WNOHANG) != 0) continue;  // a test ended it
    kill(p, SIGTERM);
    ksptest::wait_exit(p, 10000);
  }
  if (HasFailure()) printf("== bridge log\n%s\n", bridge_log().c_str());
  SimTest::TearDown();
}

void BridgeWorld::start_broker() {
  // A port that was free a moment ago may be taken by another test before
  // the broker binds it: the broker then ends, and another port is tried.
  // A restarted broker keeps its port.
  const bool fresh = port_ == 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // A fresh start asks launch_broker for a new free port on each attempt; a restart keeps its
    // port and gets one attempt only.
    if (fresh) port_ = 0;
    if (launch_broker("", &port_, &broker_)) return;
    if (HasFatalFailure() || !fresh) break;
  }
  FAIL() << "the broker did not start\n" << ksptest::read_file(path("mosquitto.log"));
}

void BridgeWorld::start_other_broker(OtherBroker* b) {
  const bool fresh = b->port == 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (fresh) b->port = 0;
    if (launch_broker(b->name, &b->port, &b->pid)) {
      other_brokers_.push_back(b->pid);
      return;
    }
    if (HasFatalFailure() || !fresh) break;
  }
  FAIL() << "the broker " << b->name << " did not start\n" << ksptest::read_file(path("mosquitto-" + b->name + ".log"));
}

bool BridgeWorld::launch_broker(const std::string& name, int* port, pid_t* pid) {
  const std::string stem = name.empty() ? "mosquitto" : "mosquitto-" + name;
  // The port is only probed as free, so another process can take it before Mosquitto binds, which
  // is why callers retry.
  if (*port == 0) *port = ksptest::free_loopback_port();
  std::filesystem::create_directories(path(stem + ".db"));
  ksptest::write_file(path(stem + ".conf"),
                      "per_listener_settings false\n"
                      // Started by root, the broker would change to its own
                      // user, which cannot read the test's private folder.
                      "user " +
                          std::string(getpwuid(geteuid())->pw_name) + "\npersistence true\npersistence_location " +
                          path(stem + ".db") +
                          // Subscriptions are logged: a test waits for its
                          // subscriber's to arrive.
                          "/\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                          "log_type subscribe\n"
                          // The recording subscribers may fall behind a bridge
                          // that forwards a backlog: the broker's default drops
                          // a client's messages beyond 1000 queued.
                          "max_queued_messages 0\nlistener " +
                          std::to_string(*port) + " 127.0.0.1\n" + broker_conf_);
  // A restarted broker appends to the same log: its start is after what
  // the log held before.
  const std::string log = path(stem + ".log");
  // Only text after this offset is searched, so a " running" line left by an earlier start in the
  // same log is not taken for this one.
  const size_t logged = ksptest::read_file(log).size();
  *pid = ksptest::spawn("/usr/sbin/mosquitto", {"-c", path(stem + ".conf")}, log);
  EXPECT_GT(*pid, 0);
  if (*pid <= 0) return false;
  // Up once it says it runs (all listeners bound); ended when the port was taken.
  bool ended = false;
  const bool up = ksptest::eventually([&] {
    if (ksptest::read_file(log).find(" running", logged) != std::string::npos) return true;
    ended = waitpid(*pid, nullptr, WNOHANG) == *pid;
    return ended;
  });
  // Up means the " running" line appeared before the process was seen to exit; on timeout the
  // broker is killed and reaped so its pid is never left behind.
  if (up && !ended) return true;
  if (!ended) {
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
  }
  *pid = -1;
  return false;
}

void BridgeWorld::stop_broker() {
  if (broker_ <= 0) return;
  kill(broker_, SIGTERM);
  ksptest::wait_exit(broker_, 10000);
  broker_ = -1;
}

void BridgeWorld::start_bridge(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--host", "127.0.0.1",       "--port", std::to_string(port_), "--metrics-port",
                                   "0",      "--reconnect-min", "1",      "--reconnect-max",     "2"};
  if (!bridge_hosts_.empty()) args[1] = bridge_hosts_;
  args.insert(args.end(), extra.begin(), extra.end());
  // A bridge started again appends to the same log: its port is on a line
  // after what the log held before.
  const size_t logged = bridge_log().size();
  bridge_ = ksptest::spawn(bin_dir() + "/ksp_bridge", args, path("bridge.log"));
  ASSERT_GT(bridge_, 0);
  ASSERT_TRUE(ksptest::eventually([&] {
    const std::string log = bridge_log();
    // With --metrics-port 0 the bridge picks its own port; for a line "...127.0.0.1:45123/metrics"
    // the last ':' before "/metrics" is found and atoi reads 45123.
    const size_t at = log.find("/metrics", logged);
    if (at == std::string::npos) return false;
    const size_t colon = log.rfind(':', at);
    metrics_port_ = atoi(log.c_str() + colon + 1);
    return metrics_port_ > 0;
  })) << bridge_log();
}

int BridgeWorld::stop_bridge() {
  kill(bridge_, SIGTERM);
  const int status = ksptest::wait_exit(bridge_, 10000);
  bridge_ = -1;
  return status;
}

int BridgeWorld::subscribe_hex(const std::string& filter, bool persistent) {
  // The flag is consumed and cleared by the next subscribe, so only one subscriber gets hex
  // output.
  hex_next_ = true;
  return subscribe(filter, persistent);
}

int BridgeWorld::subscribe(const std::string& filter, bool persistent, const OtherBroker* on) {
  // The index is also the subscriber's position in subscribers_ and names both its file,
  // sub<index>.txt, and its client id.
  const int index = static_cast<int>(subscribers_.size());
  const std::string id = "test-subscriber-" + std::to_string(index);
  const int port = on ? on->port : port_;
  const std::string broker_log = path(on ? "mosquitto-" + on->name + ".log" : "mosquitto.log");
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", filter, "-q", "1", "-i", id};
  if (hex_next_) {
    // "%t %x" prints the topic, a space and the payload in hex, the same shape as -v, so
    // messages() parses both kinds alike.
    args.insert(args.end(), {"-F", "%t %x"});
    hex_next_ = false;
  } else {
    args.push_back("-v");
  }
  if (persistent) args.push_back("-c");
  args.insert(args.end(), client_options_.begin(), client_options_.end());
  const std::string out = path("sub" + std::to_string(index) + ".txt");
  subscribers_.push_back(ksptest::spawn("/usr/bin/mosquitto_sub", args, out));
  // Subscribed once the broker logs the subscription ("<id> <qos> <filter>").
  EXPECT_TRUE(ksptest::eventually([&] {
    // The whole log line must match, e.g. " test-subscriber-0 1 a/#\n" for subscriber 0 on "a/#"
    // at QoS 1.
    return ksptest::read_file(broker_log).find(" " + id + " 1 " + filter + "\n") != std::string::npos;
  })) << ksptest::read_file(broker_log);
  return index;
}

std::vector<Message> BridgeWorld::messages(int subscriber) {
  std::vector<Message> out;
  std::istringstream in(ksptest::read_file(path("sub" + std::to_string(subscriber) + ".txt")));
  std::string line;
  while (std::getline(in, line)) {
    // The line is split at its first space only, so spaces inside the payload stay in text; a line
    // with no space is skipped.
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    Message m;
    m.topic = line.substr(0, space);
    m.text = line.substr(space + 1);
    // With exceptions off, a payload that is not JSON gives a discarded value instead of throwing.
    m.payload = nlohmann::json::parse(m.text, nullptr, false);
    out.push_back(std::move(m));
  }
  return out;
}

bool BridgeWorld::wait_message(int subscriber, const std::function<bool(const Message&)>& match, Message* found,
                               int timeout_ms) {
  return ksptest::eventually(
      [&] {
        // The whole file is reread on each poll, so a message that arrived before the call also
        // matches.
        for (const Message& m : messages(subscriber))
          if (match(m)) {
            if (found) *found = m;
            return true;
          }
        return false;
      },
      timeout_ms);
}

void BridgeWorld::publish(const std::string& topic, const std::string& payload) {
  publish_with(topic, {"-m", payload});
}

void BridgeWorld::publish_with(const std::string& topic, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-q", "1"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), client_options_.begin(), client_options_.end());
  // The exit status is not checked; the wait only ensures the publish is finished before the
  // caller goes on.
  const pid_t p = ksptest::spawn("/usr/bin/mosquitto_pub", args, path("pub.log"));
  ksptest::wait_exit(p, 10000);
}

std::string BridgeWorld::curl(const std::string& where) {
  const std::string out = path("curl.out");
  // Removing the old file keeps a previous response from being returned by this call.
  unlink(out.c_str());
  const pid_t p =
      ksptest::spawn("/usr/bin/curl", {"-sS", "-o", out, "http://127.0.0.1:" + std::to_string(metrics_port_) + where},
                     path("curl.log"));
  const int status = ksptest::wait_exit(p, 10000);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return ksptest::read_file(out);
}

float BridgeWorld::table_value(const std::string& prefix, int channel) {
  size_t length = 0;
  void* t = dm_ShmOpen(("dm_" + prefix).c_str(), &length);
  // -1 means the table could not be opened.
  if (!t) return -1;
  const auto* head = reinterpret_cast<const ValueTableData*>(dm_TableData(t));
  float v = 0;
  // The value sits after the ValueTableData header and a first run of Channels 4-byte words; with
  // Channels 8 and channel 3 it is read from offset sizeof(ValueTableData) + 40.
  memcpy(&v, dm_TableData(t) + sizeof(ValueTableData) + 4 * (head->Channels + static_cast<size_t>(channel - 1)), 4);
  munmap(t, length);
  return v;
}

void BridgeWorld::start_relay() {
  if (relay_port_ == 0) relay_port_ = ksptest::free_loopback_port();
  // The bridge reads bridge_hosts_ when it starts, so only a bridge started after this call goes
  // through the relay.
  bridge_hosts_ = "127.0.0.1:" + std::to_string(relay_port_);
  // fork gives each accepted connection its own child, and reuseaddr lets the relay bind its kept
  // port again after a stop.
  relay_ = ksptest::spawn("/usr/bin/socat",
                          {"TCP-LISTEN:" + std::to_string(relay_port_) + ",bind=127.0.0.1,reuseaddr,fork",
                           "TCP:127.0.0.1:" + std::to_string(port_)},
                          path("relay.log"));
  ASSERT_GT(relay_, 0);
  // Up once it listens: the port shows in the listening sockets.
  char port_hex[8];
  snprintf(port_hex, sizeof port_hex, ":%04X", relay_port_);
  ASSERT_TRUE(ksptest::eventually([&] {
    std::istringstream in(ksptest::read_file("/proc/net/tcp"));
    for (std::string line; std::getline(in, line);)
      if (line.find(std::string("0100007F") + port_hex + " 00000000:0000 0A") != std::string::npos) return true;
    return false;
  })) << ksptest::read_file(path("relay.log"));
}

void BridgeWorld::stop_relay() {
  if (relay_ <= 0) return;
  // Stopped, it accepts no more; then the connections it forked, then it.
  kill(relay_, SIGSTOP);
  std::istringstream children(
      ksptest::read_file("/proc/" + std::to_string(relay_) + "/task/" + std::to_string(relay_) + "/children"));
  for (pid_t child; children >> child;) kill(child, SIGKILL);
  kill(relay_, SIGKILL);
  ksptest::wait_exit(relay_, 10000);
  relay_ = -1;
}

std::string BridgeWorld::bridge_log() const { return ksptest::read_file(path("bridge.log")); }

}  // namespace bridgetest
