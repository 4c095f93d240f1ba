// The whole chain on the example plant: impsim serving examples/plant.json,
// kspd with the example device list and the IMP_1 folder that
// make_example_config writes, a real Mosquitto broker on a loopback port of
// the test's own, the bridge, and mosquitto_sub (not our code) recording
// what arrives.
#pragma once
#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace bridgetest {

// A broker beside the test's main one, for a bridge with a list of them.
struct OtherBroker {
  std::string name;
  int port = 0;
  pid_t pid = -1;
};

struct Message {
  std::string topic;
  nlohmann::json payload;  // discarded when the payload is not JSON
  std::string text;
};

class BridgeWorld : public linktest::SimTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Called once the test folder exists, before the broker starts.
  virtual void before_broker() {}
  // Called once the device folder is written, before kspd starts.
  virtual void before_server() {}

  // Broker on port_ (chosen at SetUp); persistence in the test folder so
  // that persistent sessions survive a restart.
  void start_broker();
  // One start of a broker (`name` "" the main one) on *port, a free one
  // when 0; false when it ended (the port was taken).
  bool launch_broker(const std::string& name, int* port, pid_t* pid);
  // Another broker, "mosquitto-<name>", on a port of its own (again on its
  // port when it ran before).
  void start_other_broker(OtherBroker* b);
  void stop_broker();
  void start_bridge(const std::vector<std::string>& extra = {});
  // SIGTERM; the exit status.
  int stop_bridge();
  // mosquitto_sub on `filter` (QoS 1) writing "topic payload" lines to
  // its own file; `persistent` gives it a fixed id and a kept session.
  // Returns its index.
  int subscribe(const std::string& filter, bool persistent = false, const OtherBroker* on = nullptr);
  // As subscribe, with the payloads in hexadecimal (binary ones, as
  // Sparkplug's): Message::text is the hex text.
  int subscribe_hex(const std::string& filter, bool persistent = false);
  std::vector<Message> messages(int subscriber);
  // Waits (at most timeout_ms) for a message that satisfies `match`.
  bool wait_message(int subscriber, const std::function<bool(const Message&)>& match, Message* found = nullptr,
                    int timeout_ms = 30000);
  void publish(const std::string& topic, const std::string& payload);
  // mosquitto_pub with its own payload options ("-r", "-n", "-f file" ...).
  void publish_with(const std::string& topic, const std::vector<std::string>& options);
  // GET path from the bridge's metrics endpoint (curl); "" on failure.
  std::string curl(const std::string& path = "/metrics");
  // The value of channel `channel` (1-based) of value table `prefix` now.
  float table_value(const std::string& prefix, int channel);
  std::string bridge_log() const;
  // A TCP relay (socat) from a port of its own to the main broker: a
  // bridge pointed at it (bridge_hosts_) loses its broker when the relay
  // is stopped, while the test's subscribers stay connected. The relay
  // keeps its port across a stop and a start.
  void start_relay();
  // Kills the relay and every connection it carries (its forked children).
  void stop_relay();
  int relay_port_ = 0;
  pid_t relay_ = -1;

  std::string config_, base_ = "kestrelpoint";
  // The example device's interface, as make_example_config takes it: "card",
  // "COM1" (the plant's USB port) or an Ethernet host.
  std::string interface_ = "card";
  // Lines of the broker's listener beyond its port (TLS, users).
  std::string broker_conf_ = "allow_anonymous true\n";
  // Options every mosquitto_sub and mosquitto_pub gets (TLS, user).
  std::vector<std::string> client_options_;
  int port_ = 0, metrics_port_ = 0;
  // The bridge's --host list when not the main broker ("a:1,b:2").
  std::string bridge_hosts_;
  pid_t broker_ = -1, server_ = -1, bridge_ = -1;
  std::vector<pid_t> subscribers_;
  bool hex_next_ = false;  // the next subscriber prints payloads in hex
  std::vector<pid_t> other_brokers_;  // ended at TearDown
};


}  // namespace bridgetest
