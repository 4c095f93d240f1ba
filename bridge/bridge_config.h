// The bridge's settings: every one from the command line or from a
// configuration file (INI/TOML, `--config`), the command line winning.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bridge {

// One broker of the list: a host name or address and its port.
struct BrokerAddress {
  std::string host;
  int port = 1883;
  std::string text() const;  // "host:port", "[::1]:port"
};

struct BridgeConfig {
  // Brokers: `--host a,b:1884,[::1]:1885`; a port in an entry overrides
  // `--port`. The bridge connects to the first, and on a lost connection
  // to the next (see ServerRotation).
  std::vector<std::string> host = {"localhost"};
  int port = 1883;
  std::vector<BrokerAddress> brokers;  // made from host and port
  int mqtt_version = 5;                // 5, or 4 for 3.1.1
  std::string client_id;  // default "ksp_bridge-<host name>"
  int keepalive_s = 30;
  int qos = 0;  // values and state (alarms always use 1)
  int reconnect_min_s = 1, reconnect_max_s = 60;
  // TLS: on when a CA file or folder is given; the broker's certificate and
  // host name are always verified then.
  std::string ca_file, ca_path, cert_file, key_file;
  std::string tls_version = "tlsv1.2";
  // User name and password: a file of two lines, readable by its owner only.
  std::string credentials_file;
  // Topics: <base>/<device>/<channel id> ...
  std::string base;  // default the product name in lower case
  // Channels that `<base>/<device>/<channel>/set` may write ("AI81"); none
  // by default, so writes are off.
  std::vector<std::string> allow_set;
  // Alarm feed: kspd's journal and where the delivered position is kept.
  std::string journal;       // default <root>/ALARMS/journal.log
  std::string state_folder;  // default <root>/BRIDGE
  size_t alarm_queue = 10000;
  int alarm_window = 32;  // alarm messages in flight without an acknowledgement
  // Value and state messages in the broker connection (not yet written, or
  // at QoS 1 not yet acknowledged); more wait, one per topic, the newest.
  size_t value_queue = 10000;
  // Store and forward: value changes that cannot go out live (no broker,
  // or the Sparkplug primary host offline) wait on disk in this folder
  // (default the state folder), at most this many bytes and seconds old.
  std::string store_folder;
  std::string store_max_size_text = "256M", store_max_age_text = "1d";
  uint64_t store_max_bytes = 0, store_max_age_s = 0;  // made from the texts
  // Sparkplug B: on when a group is given; the edge node id (default the
  // host name); the JSON topics can be left out; a primary host whose
  // STATE the node waits for.
  std::string sparkplug_group, sparkplug_node, sparkplug_host;
  bool no_json = false;
  bool sparkplug() const { return !sparkplug_group.empty(); }
  // Prometheus: -1 off, 0 any free port.
  std::string metrics_address = "127.0.0.1";
  int metrics_port = 9641;

  bool tls() const { return !ca_file.empty() || !ca_path.empty(); }
  std::string bridge_topic() const { return base + "/bridge/" + client_id; }
};

// Fills `c` from the command line (and the configuration file it names);
// defaults that need the installation are filled in. 0 to run, 1 when
// help was printed, -1 with the reason in `error`.
int parse_bridge_config(int argc, char** argv, BridgeConfig* c, std::string* error);

// "host", "host:port", "[v6]" or "[v6]:port" with `port` the default.
// False with the reason when the entry is none of them.
bool parse_broker_address(const std::string& entry, int port, BrokerAddress* out, std::string* reason);

// A topic level may not be empty nor hold the wildcards '+' and '#'.
bool valid_topic_part(const std::string& s, bool allow_slash);

}  // namespace bridge
