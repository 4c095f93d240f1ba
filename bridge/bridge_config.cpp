/*
 * Turns the command line, and the configuration file it may name, into a BridgeConfig.
 * parse_bridge_config registers every option with CLI11 and parses. It then splits each host entry
 * into a BrokerAddress through parse_broker_address and fills the defaults that need the
 * installation or the machine: base, client id, journal, folders and Sparkplug node. Last it
 * converts the store size and age texts and checks the rules that span options; the first failing
 * step sets the error and returns -1. valid_topic_part is the shared check for topic levels and
 * ids.
 */
#include "bridge_config.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>

#include "dm/paths.h"
#include "history_store.h"

namespace bridge {

// Rejects an empty text, a leading or trailing '/', the wildcards '+' and '#', NUL, any '/' when
// allow_slash is false, and "//" (an empty level): "plant/ksp" passes with allow_slash,
// "plant//ksp" and "plant/" do not.
bool valid_topic_part(const std::string& s, bool allow_slash) {
  if (s.empty() || s.front() == '/' || s.back() == '/') return false;
  for (char ch : s)
    if (ch == '+' || ch == '#' || ch == '\0' || (!allow_slash && ch == '/')) return false;
  return s.find("//") == std::string::npos;
}

std::string BrokerAddress::text() const {
  // A host holding ':' is an IPv6 address and gets brackets so the port's colon stays unambiguous:
  // host "::1", port 1883 gives "[::1]:1883".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parse_broker_address(const std::string& entry, int port, BrokerAddress* out, std::string* reason) {
  std::string host = entry, port_text;
  if (!entry.empty() && entry[0] == '[') {
    const size_t close = entry.find(']');
    // The ']' must end the entry or be followed by ':', so "[::1]x" is refused while "[::1]" and
    // "[::1]:1884" pass.
    if (close == std::string::npos || (close + 1 < entry.size() && entry[close + 1] != ':')) {
      *reason = "broker '" + entry + "': an IPv6 address goes as [address] or [address]:port";
      return false;
    }
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size()) port_text = entry.substr(close + 2);
    // "[::1]:" has an empty port after the colon; "x" makes the digit check below refuse it
    // instead of silently taking the default port.
    if (close + 1 < entry.size() && port_text.empty()) port_text = "x";
  } else if (const size_t colon = entry.find(':'); colon != std::string::npos) {
    // A second colon without brackets is an IPv6 address written bare, as "::1", which cannot be
    // told from host:port.
    if (entry.find(':', colon + 1) != std::string::npos) {
      *reason = "broker '" + entry + "': an IPv6 address goes in brackets, as [::1]:1883";
      return false;
    }
    host = entry.substr(0, colon);
    port_text = entry.substr(colon + 1);
    // Same as for brackets: "broker:" is refused rather than given the default port.
    if (port_text.empty()) port_text = "x";
  }
  if (host.empty()) {
    *reason = "broker '" + entry + "' has no host";
    return false;
  }
  // No port text means the entry named none, so the `port` argument (the --port value) stands.
  if (!port_text.empty()) {
    // The length limit keeps atoi from overflowing; then the range check applies: "01883" gives
    // 1883, "65536" and "0" are refused.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        (port = atoi(port_text.c_str())) < 1 || port > 65535) {
      *reason = "broker '" + entry + "': the port must be 1 to 65535";
      return false;
    }
  }
  out->host = host;
  out->port = port;
  return true;
}

int parse_bridge_config(int argc, char** argv, BridgeConfig* c, std::string* error) {
  CLI::App app{
      "ksp_bridge - publishes the server's channel values, alarms and device state to an MQTT broker "
      "and serves driver health for Prometheus"};
  app.set_config("--config", "", "configuration file (INI/TOML: one `name = value` per setting)");
  // The delimiter splits "a,b:1884" into two entries; a repeated --host adds more.
  app.add_option("--host", c->host,
                 "broker host[:port], or a list of them tried in turn (a,b:1884,[::1]; repeat or separate by commas)")
      ->delimiter(',');
  app.add_option("--port", c->port, "broker port of the hosts that give none")->check(CLI::Range(1, 65535));
  app.add_option("--mqtt-version", c->mqtt_version,
                 "MQTT protocol: 5, or 4 for 3.1.1 (brokers without 5; an empty write request then cannot be told "
                 "from the clearing of a retained one)")
      ->check(CLI::IsMember({4, 5}));
  app.add_option("--client-id", c->client_id, "MQTT client id (default ksp_bridge-<host name>)");
  app.add_option("--keepalive", c->keepalive_s, "keep-alive seconds")->check(CLI::Range(5, 3600));
  app.add_option("--qos", c->qos, "QoS of value and state messages")->check(CLI::Range(0, 2));
  app.add_option("--reconnect-min", c->reconnect_min_s, "first reconnect delay, seconds")->check(CLI::Range(1, 3600));
  app.add_option("--reconnect-max", c->reconnect_max_s, "longest reconnect delay, seconds")->check(CLI::Range(1, 3600));
  app.add_option("--ca-file", c->ca_file, "CA certificate(s) that sign the broker's certificate (turns TLS on)");
  app.add_option("--ca-path", c->ca_path, "folder of CA certificates (turns TLS on)");
  app.add_option("--cert-file", c->cert_file, "client certificate for the broker (TLS)");
  app.add_option("--key-file", c->key_file, "client key (TLS)");
  app.add_option("--tls-version", c->tls_version, "tlsv1.2 or tlsv1.3")->check(CLI::IsMember({"tlsv1.2", "tlsv1.3"}));
  app.add_option("--credentials-file", c->credentials_file,
                 "file with the user name and the password on two lines; must be readable by its owner only");
  app.add_option("--base", c->base, "first topic level (default the product name in lower case)");
  app.add_option("--allow-set", c->allow_set, "channel that MQTT clients may write, as AO3 (repeat; none by default)");
  app.add_option("--journal", c->journal, "alarm journal to follow (default <root>/ALARMS/journal.log)");
  app.add_option("--state-folder", c->state_folder,
                 "where the delivered alarm position is kept (default <root>/BRIDGE)");
  app.add_option("--alarm-queue", c->alarm_queue, "alarm messages held for the broker at most")
      ->check(CLI::Range(static_cast<size_t>(1), static_cast<size_t>(1000000)));
  app.add_option("--alarm-window", c->alarm_window, "alarm messages in flight at once")->check(CLI::Range(1, 1000));
  app.add_option("--value-queue", c->value_queue,
                 "value and state messages held in the broker connection at most; beyond it, a channel's newest "
                 "message replaces its older one")
      ->check(CLI::Range(static_cast<size_t>(1), static_cast<size_t>(30000)));
  app.add_option("--store-folder", c->store_folder,
                 "where value changes wait while they cannot go out live (default the state folder)");
  app.add_option("--store-max-size", c->store_max_size_text,
                 "the most the waiting changes take on disk, as 256M, 64K, 1G or bytes; the oldest go first");
  app.add_option("--store-max-age", c->store_max_age_text,
                 "how old a waiting change may grow, as 1d, 12h, 30m or seconds; older ones go");
  app.add_option("--sparkplug", c->sparkplug_group,
                 "Sparkplug B group id: turns the edge node on beside the JSON topics");
  app.add_option("--sparkplug-node", c->sparkplug_node, "Sparkplug B edge node id (default the host name)");
  app.add_option("--sparkplug-host", c->sparkplug_host,
                 "Sparkplug primary host id: births only while it is online on the broker");
  app.add_flag("--no-json", c->no_json, "leave the JSON topics out (with --sparkplug)");
  app.add_option("--metrics-address", c->metrics_address, "address of the /metrics endpoint");
  app.add_option("--metrics-port", c->metrics_port, "port of the /metrics endpoint (0: any free port, -1: off)")
      ->check(CLI::Range(-1, 65535));
  app.set_version_flag("--version", KSP_VERSION);
  app.footer("Environment: KSP_REGISTRY (the root folder and product name), KSP_INSTANCE (the server's tables).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    app.exit(e);
    return 1;
  } catch (const CLI::ParseError& e) {
    *error = e.what();
    return -1;
  }
  // The broker list is rebuilt from the host entries; a port inside an entry overrides --port for
  // that entry only.
  c->brokers.clear();
  for (const std::string& entry : c->host) {
    BrokerAddress a;
    if (!parse_broker_address(entry, c->port, &a, error)) return -1;
    c->brokers.push_back(a);
  }
  // At least one broker is required, since the session connects to the first of the list.
  if (c->brokers.empty()) {
    *error = "--host names no broker";
    return -1;
  }
  if (c->base.empty()) {
    c->base = dm_GetProductName();
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& ch : c->base) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  }
  if (c->client_id.empty()) {
    // The zeroed buffer and the size one short of it leave a terminating NUL even when gethostname
    // truncates a long name.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    c->client_id = std::string("ksp_bridge-") + host;
  }
  const std::string root = dm_GetRootFolder();
  if (c->journal.empty()) c->journal = root + "/ALARMS/journal.log";
  if (c->state_folder.empty()) c->state_folder = root + "/BRIDGE";
  // Runs after the state folder default, so an unset store folder follows the derived state
  // folder.
  if (c->store_folder.empty()) c->store_folder = c->state_folder;
  // A size that does not parse, or one under 16384 bytes, stops the start.
  if (!parse_size_text(c->store_max_size_text, &c->store_max_bytes) || c->store_max_bytes < 16384) {
    *error = "--store-max-size '" + c->store_max_size_text + "' is not a size of 16K or more (as 256M, 64K, 1G)";
    return -1;
  }
  if (!parse_duration_text(c->store_max_age_text, &c->store_max_age_s) || c->store_max_age_s == 0) {
    *error = "--store-max-age '" + c->store_max_age_text + "' is not a duration above 0 (as 1d, 12h, 30m, 90s)";
    return -1;
  }
  // The base may span several levels ("plant/ksp"), but the client id becomes one level of
  // bridge_topic(), so it may hold no '/'.
  if (!valid_topic_part(c->base, true)) {
    *error = "base topic '" + c->base + "' must not be empty nor hold '+', '#' or empty levels";
    return -1;
  }
  if (!valid_topic_part(c->client_id, false)) {
    *error = "client id '" + c->client_id + "' must not be empty nor hold '+', '#' or '/'";
    return -1;
  }
  // Each delay is range-checked alone by CLI11; only here are the two compared.
  if (c->reconnect_max_s < c->reconnect_min_s) {
    *error = "--reconnect-max is below --reconnect-min";
    return -1;
  }
  // Comparing the two negations is an exclusive or: exactly one of the two given is an error.
  if (!c->cert_file.empty() != !c->key_file.empty()) {
    *error = "--cert-file and --key-file go together";
    return -1;
  }
  // tls() is true only with --ca-file or --ca-path, so a client certificate alone would go unused.
  if (!c->cert_file.empty() && !c->tls()) {
    *error = "a client certificate needs TLS: give --ca-file or --ca-path";
    return -1;
  }
  // Sparkplug is on exactly when a group id is given; the node id then defaults to the host name,
  // filled as for the client id.
  if (c->sparkplug()) {
    if (c->sparkplug_node.empty()) {
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      c->sparkplug_node = host;
    }
    // Group and node ids are each one topic level and must not be empty; the primary host id below
    // is optional and checked only when given.
    for (const std::string* id : {&c->sparkplug_group, &c->sparkplug_node})
      if (!valid_topic_part(*id, false)) {
        *error = "Sparkplug id '" + *id + "' must not be empty nor hold '+', '#' or '/'";
        return -1;
      }
    if (!c->sparkplug_host.empty() && !valid_topic_part(c->sparkplug_host, false)) {
      *error = "Sparkplug host id '" + c->sparkplug_host + "' must not hold '+', '#' or '/'";
      return -1;
    }
  } else if (c->no_json || !c->sparkplug_host.empty() || !c->sparkplug_node.empty()) {
    *error = "--no-json, --sparkplug-node and --sparkplug-host go with --sparkplug";
    return -1;
  }
  // Channel names are upper-cased so "ao3" and "AO3" name the same allowed channel.
  for (std::string& r : c->allow_set)
    for (char& ch : r) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return 0;
}

}  // namespace bridge
