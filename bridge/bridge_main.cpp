// ksp_bridge: publishes the server's channel values, device states and
// alarm messages to an MQTT broker, takes allowed writes from it, and
// serves driver health for Prometheus. One main loop waits on the table
// signals, the broker session, the alarm journal, the scanners' pidfds, the
// server's tables and the termination signals; nothing is polled. When the
// server removes its tables, the bridge shows itself offline, waits for the
// new server's tables and starts itself afresh (the same process, a new
// image) against them. Exit status: 0 stopped, 2 could not start, 3 the
// server removed its tables and the bridge could not start itself again.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "alarm_feed.h"
#include "bridge_config.h"
#include "bridge_log.h"
#include "channel_watch.h"
#include "credentials.h"
#include "device_state.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "dm/timestamp.h"
#include "http_server.h"
#include "metrics.h"
#include "mqtt_session.h"
#include "payload.h"
#include "server_watch.h"
#include "sparkplug_node.h"
#include "value_outbox.h"
#include "write_requests.h"

namespace {

using namespace bridge;

int g_wake_fd = -1;
// run()'s answer when the server made its tables anew.
constexpr int kStartAfresh = -1;
std::atomic<uint64_t> g_notifications{0};

// The framework's signal reader thread: a table changed.
void on_table_signal(int32_t code) {
  if (code != DM_SIGNAL_TABLE_CHANGED) return;
  ++g_notifications;
  uint64_t one = 1;
  ssize_t n = write(g_wake_fd, &one, sizeof one);
  (void)n;
}

class Bridge {
 public:
  explicit Bridge(const BridgeConfig& c)
      : c_(c),
        feed_(c.journal, c.state_folder + "/alarm_position", c.alarm_queue),
        gate_(c.allow_set),
        outbox_(c.value_queue) {}

  int start(const Credentials* credentials, std::string* error) {
    if (server_.start(error) != 0 || watch_.attach(getpid(), error) != 0) return -1;
    states_ = std::make_unique<DeviceStates>(watch_.devices());
    if (feed_.start(error) != 0) return -1;
    remember(watch_.collect(true));
    states_->refresh(true);
    refresh_health();
    if (c_.metrics_port >= 0) {
      http_ = std::make_unique<HttpServer>([this] { return metrics_text(); });
      if (http_->start(c_.metrics_address, c_.metrics_port, error) != 0) return -1;
      log_line("INFO", "metrics on http://%s:%d/metrics", c_.metrics_address.c_str(), http_->port());
    }
    SessionWill will{c_.bridge_topic(), 1, true, [] { return presence_payload(false, 0); }};
    if (c_.sparkplug()) {
      // The death certificate is the will (QoS 1, not retained), with the
      // bdSeq of each new session.
      node_ = std::make_unique<SparkplugNode>(c_.sparkplug_group, c_.sparkplug_node,
                                              c_.state_folder + "/sparkplug_bdseq");
      will = SessionWill{node_->node_topic("NDEATH"), 1, false, [this] {
                           std::string why;
                           std::string death = node_->next_death(&why);
                           if (death.empty()) {
                             log_line("WARN", "%s", why.c_str());
                             death = node_->ndeath();
                           }
                           return death;
                         }};
    }
    if (session_.start(c_, credentials, std::move(will), error) != 0) return -1;
    std::string brokers;
    for (const BrokerAddress& b : c_.brokers) brokers += (brokers.empty() ? "" : ", ") + b.text();
    log_line("INFO", "bridging %zu device(s) to %s under %s/ (writes %s)", watch_.devices().size(), brokers.c_str(),
             c_.base.c_str(), gate_.enabled() ? "allowed for the listed channels" : "off");
    return 0;
  }

  // Until a termination signal (0), the server made its tables anew
  // (kStartAfresh), or its run folder was removed where this process
  // cannot see the new one (3).
  int run(int signal_fd) {
    for (;;) {
      std::vector<pollfd> fds = {{signal_fd, POLLIN, 0},
                                 {g_wake_fd, POLLIN, 0},
                                 {session_.event_fd(), POLLIN, 0},
                                 {feed_.fd(), POLLIN, 0},
                                 {server_.fd(), POLLIN, 0}};
      for (int fd : states_->pidfds()) fds.push_back({fd, POLLIN, 0});
      // While the server is away its new tables are looked for at every
      // event of the run folder and once a second besides: the set stamp
      // is written without an event, and a run folder made anew is not
      // the one watched.
      const int r = poll(fds.data(), fds.size(), server_gone_ ? kAwayCheckMs : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        log_line("ERROR", "poll: %s", strerror(errno));
        return 1;
      }
      if (fds[0].revents) return 0;
      if (fds[4].revents) {
        const ServerWatch::Changes changes = server_.take();
        if (changes.removed && !server_gone_) {
          log_line("WARN", "the server removed its tables (stopped or restarting): offline until it is back");
          server_gone_ = true;
          if (online_ && !c_.no_json) send(c_.bridge_topic(), presence_payload(false, dm_FileTimeNow()), 1, true);
          if (node_born_)
            for (int d : std::set<int>(born_)) device_death(d);
        }
      }
      if (server_gone_ && (r == 0 || fds[4].revents)) {
        const ServerWatch::Folder folder = server_.folder();
        if (folder == ServerWatch::Folder::kPinned) {
          log_line("WARN", "the server's run folder was removed: ending so that the service starts the bridge again");
          return 3;
        }
        if (folder == ServerWatch::Folder::kReplaced && !folder_replaced_) {
          folder_replaced_ = true;
          log_line("WARN", "the server's run folder was removed: waiting for the server's tables in a new one");
        }
        if (server_.tables_ready()) {
          log_line("INFO", "the server made its tables again: starting afresh against them");
          return kStartAfresh;
        }
      }
      if (fds[1].revents && !server_gone_) {
        uint64_t n;
        while (read(g_wake_fd, &n, sizeof n) > 0) {
        }
        tables_changed();
      }
      if (fds[2].revents) session_events();
      if (fds[3].revents) {
        feed_.read_new();
        pump_alarms();
      }
      bool ended = false;
      for (size_t i = 5; i < fds.size(); ++i) ended = ended || fds[i].revents;
      if (ended) publish_states(false);
      refresh_health();
    }
  }

  void stop() {
    // The goodbyes go out before the disconnection.
    if (online_ && node_) send(node_->node_topic("NDEATH"), node_->ndeath(), 1, false);
    if (online_ && !c_.no_json) send(c_.bridge_topic(), presence_payload(false, dm_FileTimeNow()), 1, true);
    session_.stop();
    if (http_) http_->stop();
    watch_.detach();
    log_line("INFO", "stopped: %llu values, %llu alarm messages delivered",
             static_cast<unsigned long long>(figures_.values), static_cast<unsigned long long>(feed_.delivered()));
  }

 private:
  // Publishes a message that is not an alarm. Message ids wrap at 16 bits,
  // so one may equal an alarm's still waiting for its acknowledgement: the
  // first of the two "published" events for that id is then passed over.
  bool send(const std::string& topic, const std::string& payload, int qos, bool retain, int* taken = nullptr) {
    int mid = 0;
    if (session_.publish(topic, payload, qos, retain, &mid) != 0) return false;
    if (alarm_mids_.count(mid)) ++shared_mids_[mid];
    if (taken) *taken = mid;
    return true;
  }

  std::string device_topic(int device) const {
    return c_.base + "/" + watch_.devices()[static_cast<size_t>(device)].name;
  }

  void tables_changed() {
    publish_channels(false);
    publish_states(false);
    for (const DeviceInfo& d : watch_.devices()) states_->count_reads(d.index, watch_.newest_reading(d.index));
  }

  // Values and states go out through the outbox, retained at the
  // configured QoS. They are counted here, when handed to the connection:
  // one that waited in the outbox and was replaced there never went out.
  int send_value(const std::string& topic, const std::string& payload, int* mid) {
    if (!send(topic, payload, c_.qos, true, mid)) return -1;
    static const std::string kState = "/state";
    const bool state =
        topic.size() > kState.size() && topic.compare(topic.size() - kState.size(), kState.size(), kState) == 0;
    ++(state ? figures_.states : figures_.values);
    return 0;
  }
  ValueOutbox::Send value_sender() {
    return [this](const std::string& topic, const std::string& payload, int* mid) {
      return send_value(topic, payload, mid);
    };
  }

  // The newest reading of every channel, for the Sparkplug births.
  void remember(const std::vector<ChannelReading>& readings) {
    if (!node_ && !c_.sparkplug()) return;
    for (const ChannelReading& r : readings) latest_[SparkplugNode::channel_key(r.device, r.prefix, r.channel)] = r;
  }

  void publish_channels(bool all) {
    const std::vector<ChannelReading> changes = watch_.collect(all);
    // Whether each reading's status word changed, for the Sparkplug DDATA.
    std::vector<bool> status_changed;
    if (node_)
      for (const ChannelReading& r : changes) {
        const auto was = latest_.find(SparkplugNode::channel_key(r.device, r.prefix, r.channel));
        status_changed.push_back(was == latest_.end() || was->second.status != r.status);
      }
    remember(changes);
    if (!online_ || server_gone_) return;
    const uint64_t now = dm_FileTimeNow();
    if (!c_.no_json)
      for (const ChannelReading& r : changes)
        outbox_.offer(device_topic(r.device) + "/" + r.id(), channel_payload(r, now), value_sender());
    if (!node_born_ || all) return;
    // One DDATA per device and pass: the channels that changed, by alias.
    // The readings come table by table, a device's tables together.
    for (size_t from = 0; from < changes.size();) {
      const int d = changes[from].device;
      size_t to = from;
      while (to < changes.size() && changes[to].device == d) ++to;
      if (born_.count(d))
        sparkplug_send(node_->device_topic("DDATA", device_name(d)),
                       node_->ddata(d, changes, status_changed, from, to, unix_ms(now)), 0);
      from = to;
    }
  }

  void publish_states(bool all) {
    const std::vector<int> changed = states_->refresh(all);
    if (!online_ || server_gone_) return;
    const uint64_t now = dm_FileTimeNow();
    if (!c_.no_json)
      for (int d : changed)
        outbox_.offer(device_topic(d) + "/state",
                      state_payload(watch_.devices()[static_cast<size_t>(d)], states_->state(d), now), value_sender());
    if (node_born_)
      for (int d : changed) device_birth_or_death(d);
  }

  // ---- Sparkplug -----------------------------------------------------------

  const std::string& device_name(int d) const { return watch_.devices()[static_cast<size_t>(d)].name; }

  bool sparkplug_send(const std::string& topic, const std::string& payload, int qos, int* mid = nullptr) {
    if (!send(topic, payload, qos, false, mid)) return false;
    ++figures_.sparkplug;
    return true;
  }

  // A device is alive for a host while its scanner runs with its configuration.
  bool device_alive(int d) const {
    const DeviceState& s = states_->state(d);
    return s.running && s.loaded && !server_gone_;
  }

  void device_birth_or_death(int d) {
    if (device_alive(d) && !born_.count(d)) {
      std::vector<ChannelReading> channels;
      for (const auto& [key, r] : latest_)
        if (r.device == d) channels.push_back(r);
      std::sort(channels.begin(), channels.end(), [](const ChannelReading& a, const ChannelReading& b) {
        return a.prefix != b.prefix ? a.prefix < b.prefix : a.channel < b.channel;
      });
      if (sparkplug_send(node_->device_topic("DBIRTH", device_name(d)),
                         node_->dbirth(d, channels, unix_ms(dm_FileTimeNow())), 0))
        born_.insert(d);
    } else if (!device_alive(d) && born_.count(d)) {
      device_death(d);
    }
  }

  void device_death(int d) {
    sparkplug_send(node_->device_topic("DDEATH", device_name(d)), node_->ddeath(unix_ms(dm_FileTimeNow())), 0);
    born_.erase(d);
  }

  // NBIRTH (seq 0) and a DBIRTH for every live device: at every new session,
  // at a rebirth request, when the primary host comes online.
  void births() {
    if (!node_ || !online_ || (!c_.sparkplug_host.empty() && !host_online_)) return;
    NodeFigures f;
    f.server_running = !server_gone_;
    f.devices = static_cast<int>(watch_.devices().size());
    f.values = figures_.values;
    f.alarms = figures_.alarms;
    f.writes_done = figures_.writes_done;
    f.writes_refused = figures_.writes_refused;
    f.last_write_error = last_write_error_;
    born_.clear();
    node_born_ = sparkplug_send(node_->node_topic("NBIRTH"), node_->nbirth(f, unix_ms(dm_FileTimeNow())), 0);
    if (!node_born_) return;
    for (const DeviceInfo& d : watch_.devices()) device_birth_or_death(d.index);
    pump_alarms();
  }

  void handle_sparkplug(const std::string& topic, const std::string& payload) {
    if (!c_.sparkplug_host.empty() && topic == node_->state_topic(c_.sparkplug_host)) {
      // 3.0 STATE: {"online": true|false, "timestamp": ...}, retained.
      const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
      const bool online = j.is_object() && j.value("online", false) == true;
      if (online && !host_online_) {
        log_line("INFO", "Sparkplug primary host %s is online: births", c_.sparkplug_host.c_str());
        host_online_ = true;
        births();
      } else if (!online && host_online_) {
        log_line("WARN", "Sparkplug primary host %s went offline on this broker: trying the next",
                 c_.sparkplug_host.c_str());
        host_online_ = false;
        // A clean goodbye sends no will: the death certificate goes first.
        if (node_born_) send(node_->node_topic("NDEATH"), node_->ndeath(), 1, false);
        node_born_ = false;
        born_.clear();
        session_.leave_broker();
      }
      return;
    }
    std::vector<SparkplugCommand> commands;
    if (!SparkplugNode::decode_commands(payload, &commands)) {
      log_line("WARN", "Sparkplug: a command on %s that is not a Sparkplug B payload", topic.c_str());
      return;
    }
    if (topic == node_->node_topic("NCMD")) {
      for (const SparkplugCommand& c : commands)
        if (c.name == "Node Control/Rebirth" && c.boolean && c.boolean_value) {
          log_line("INFO", "Sparkplug: rebirth asked for");
          births();
          return;
        }
      return;
    }
    const std::string head = node_->node_topic("DCMD") + "/";
    if (topic.compare(0, head.size(), head) != 0) return;
    const std::string device = topic.substr(head.size());
    for (const SparkplugCommand& c : commands) sparkplug_write(device, c);
  }

  // A DCMD metric: written through the checks of a JSON write request.
  void sparkplug_write(const std::string& device_text, const SparkplugCommand& c) {
    WriteRequest r;
    r.device = device_text;
    r.channel = c.name;
    r.value = c.value;
    std::string reason;
    const int device = write_target(device_text, &reason);
    int alias_device = -1;
    std::string by_alias;
    if (r.channel.empty() && c.has_alias && node_->channel_of(c.alias, &alias_device, &by_alias) &&
        alias_device == device)
      r.channel = by_alias;
    if (device < 0) {
      ++figures_.writes_refused;
    } else if (r.channel.empty()) {
      reason = "no channel of " + device_text + " has the alias " + std::to_string(c.alias);
      ++figures_.writes_refused;
    } else if (r.value.empty()) {
      reason = "the metric " + r.channel + " carries no value a channel takes";
      ++figures_.writes_refused;
    } else if (perform_write(device, r, &reason) == 0) {
      log_line("INFO", "Sparkplug write to %s: %s", device_text.c_str(), reason.c_str());
      return;
    }
    last_write_error_ = (r.channel.empty() ? device_text : device_text + "/" + r.channel) + ": " + reason;
    log_line("WARN", "Sparkplug write refused: %s", last_write_error_.c_str());
    if (node_born_)
      sparkplug_send(node_->node_topic("NDATA"), node_->ndata_write_error(last_write_error_, unix_ms(dm_FileTimeNow())),
                     0);
  }

  // Sends waiting alarm messages while the window has room.
  void pump_alarms() {
    const size_t window = std::min<size_t>(static_cast<size_t>(c_.alarm_window), c_.alarm_queue);
    // JSON off: the Sparkplug message carries the alarm, once the node is born.
    while (online_ && (!c_.no_json || node_born_) && feed_.in_flight() < window) {
      const AlarmEntry* e = feed_.next_unsent();
      if (!e) break;
      const std::string channel = journal_channel(e->line);
      const std::string prefix = channel.substr(0, 2);
      int number = 0;
      if (channel.size() > 2) number = atoi(channel.c_str() + 2);
      const int device = watch_.device_of(prefix);
      const std::string device_name = device >= 0 ? watch_.devices()[static_cast<size_t>(device)].name : "server";
      const std::string payload =
          alarm_payload(e->line, device_name, watch_.info(prefix, number),
                        JournalPosition{e->inode, e->start_offset, e->seq});
      if (payload.empty()) {
        // Not an alarm line: passed over, so it never blocks the feed.
        log_line("WARN", "alarm journal: passed over a line that is not an alarm message");
        const int fake = --skipped_mid_;
        feed_.mark_sent(fake);
        feed_.acknowledged(fake);
        continue;
      }
      int mid = 0;
      if (!c_.no_json && session_.publish(c_.base + "/" + device_name + "/alarms", payload, 1, false, &mid) != 0) break;
      if (node_born_) {
        // The String metric "Alarm" of its device (of the node for a table
        // no live device owns): the journal line and its place.
        const bool historical = historical_left_ > 0;
        const std::string text = e->line + "\tjournal_inode=" + std::to_string(e->inode) +
                                 "\tjournal_seq=" + std::to_string(e->seq);
        const std::string topic = device >= 0 && born_.count(device)
                                      ? node_->device_topic("DDATA", device_name)
                                      : node_->node_topic("NDATA");
        int sparkplug_mid = 0;
        if (!sparkplug_send(topic, node_->alarm(text, historical, unix_ms(dm_FileTimeNow())), 1, &sparkplug_mid) &&
            c_.no_json)
          break;
        if (c_.no_json) mid = sparkplug_mid;
      }
      if (historical_left_ > 0) --historical_left_;
      feed_.mark_sent(mid);
      alarm_mids_.insert(mid);
      // A value message still in the connection holds the same id (ids
      // wrap at 16 bits): its event comes first.
      if (outbox_.holds(mid)) ++shared_mids_[mid];
      ++figures_.alarms;
    }
  }

  void session_events() {
    for (SessionEvent& e : session_.take_events()) {
      switch (e.kind) {
        case SessionEvent::connected:
          if (e.code != 0) {
            log_line("WARN", "broker %s refused the connection: %s", e.topic.c_str(), connack_text(e.code));
            break;
          }
          log_line("INFO", "connected to the broker %s", e.topic.c_str());
          online_ = true;
          outbox_.reset();
          feed_.resend_in_flight();
          alarm_mids_.clear();
          shared_mids_.clear();
          // What waits now goes out after an outage: historical for a host.
          historical_left_ = feed_.queued();
          if (!c_.no_json) {
            session_.subscribe(c_.base + "/+/+/set", 1);
            send(c_.bridge_topic(), presence_payload(!server_gone_, dm_FileTimeNow()), 1, true);
          }
          // The snapshot: every channel and every device state, retained.
          publish_channels(true);
          publish_states(true);
          if (node_) {
            session_.subscribe(node_->node_topic("NCMD"), 1);
            session_.subscribe(node_->node_topic("DCMD") + "/+", 1);
            host_online_ = false;
            if (!c_.sparkplug_host.empty())
              session_.subscribe(node_->state_topic(c_.sparkplug_host), 1);
            else
              births();
          }
          pump_alarms();
          break;
        case SessionEvent::disconnected:
          log_line("WARN", "lost the broker (%d); reconnecting", e.code);
          online_ = false;
          node_born_ = false;
          born_.clear();
          outbox_.reset();
          feed_.resend_in_flight();
          alarm_mids_.clear();
          shared_mids_.clear();
          break;
        case SessionEvent::published:
          if (auto shared = shared_mids_.find(e.code); shared != shared_mids_.end()) {
            // Two messages hold this id: the one that is not an alarm is done.
            if (--shared->second == 0) shared_mids_.erase(shared);
            if (outbox_.done(e.code)) outbox_.flush(value_sender());
            break;
          }
          if (alarm_mids_.erase(e.code)) {
            feed_.acknowledged(e.code);
            pump_alarms();
          } else if (outbox_.done(e.code)) {
            outbox_.flush(value_sender());
          }
          break;
        case SessionEvent::message:
          if (node_ && e.topic.compare(0, 8, "spBv1.0/") == 0) {
            handle_sparkplug(e.topic, e.payload);
            break;
          }
          // An empty retained message clears a kept request: no request.
          if (e.retained && e.payload.empty()) break;
          if (e.retained) {
            // A write request is an event, never a state: one the broker
            // kept is old, and writing it at every start would send a stale
            // setpoint to the module.
            if (figures_.writes_retained++ % 1000 == 0)
              log_line("WARN", "ignored a retained write request on %s (%llu so far); clear it with an empty retained "
                       "message", e.topic.c_str(), static_cast<unsigned long long>(figures_.writes_retained));
            break;
          }
          // With MQTT 3.1.1 the clearing of a kept request comes without
          // its retain flag: an empty message is passed over. With 5 it is
          // an empty request, refused.
          if (!e.payload.empty() || session_.retain_as_published()) handle_set(e.topic, e.payload);
          break;
        case SessionEvent::subscribed:
          log_line("INFO", "taking write requests on %s/+/+/set", c_.base.c_str());
          break;
      }
    }
  }

  static const char* connack_text(int code) {
    switch (code) {
      case 1:
        return "protocol version";
      case 2:
        return "client id rejected";
      case 3:
        return "broker unavailable";
      case 4:
        return "bad user name or password";
      case 5:
      case 135:
        return "not authorised";
      case 132:
        return "protocol version";
      case 133:
        return "client id rejected";
      case 134:
        return "bad user name or password";
      case 136:
      case 137:
        return "broker unavailable";
      default:
        return "refused";
    }
  }

  // The device a write request names, when the server is there and has
  // it; -1 with the reason otherwise.
  int write_target(const std::string& device_name, std::string* reason) const {
    if (server_gone_) {
      *reason = "the server is not running (restarting): nothing was written";
      return -1;
    }
    for (const DeviceInfo& d : watch_.devices())
      if (d.name == device_name) return d.index;
    *reason = "no device " + device_name;
    return -1;
  }

  // The write itself: a channel of the device's own tables, through the
  // allow list and the checks of `kspctl set`. 0, or -1 with the reason.
  int perform_write(int device, const WriteRequest& r, std::string* reason) {
    const bool owner_ok = r.channel.size() > 2 && watch_.device_of(r.channel.substr(0, 2)) == device;
    const int rc = gate_.perform(r, owner_ok, reason);
    ++(rc == 0 ? figures_.writes_done : figures_.writes_refused);
    return rc;
  }

  void handle_set(const std::string& topic, const std::string& payload) {
    WriteRequest r;
    if (!parse_set_topic(c_.base, topic, &r)) return;
    std::string reason;
    const int device = write_target(r.device, &reason);
    const bool parsed = device >= 0 && parse_set_payload(payload, &r.value, &reason);
    if (parsed && perform_write(device, r, &reason) == 0) {
      log_line("INFO", "write from %s: %s", topic.c_str(), reason.c_str());
      return;
    }
    if (!parsed) ++figures_.writes_refused;  // refused before the write
    log_line("WARN", "write refused on %s: %s", topic.c_str(), reason.c_str());
    if (send(c_.base + "/" + r.device + "/error", refusal_payload(topic, payload, reason, dm_FileTimeNow()), 1, false))
      ++figures_.errors;
  }

  void refresh_health() {
    HealthSnapshot h;
    const std::vector<StatusRows> rows = watch_.status_rows();
    for (const DeviceInfo& d : watch_.devices()) {
      DeviceHealth x;
      const DeviceState& s = states_->state(d.index);
      const ScanFigures& f = states_->figures(d.index);
      x.device = d.name;
      x.imp = d.imp;
      x.running = s.running;
      x.loaded = s.loaded;
      x.driver_error = !s.error.empty();
      x.scan_seconds = f.scan_ms / 1000.0;
      x.scans = f.passes;
      x.missed_scans = f.missed_scans;
      x.active_alarms = watch_.active_alarms(d.index);
      x.active_warnings = watch_.active_warnings(d.index);
      for (const StatusRows& r : rows)
        if (r.device == d.index) {
          x.rows = r.values;
          x.row_status = r.status;
        }
      h.devices.push_back(std::move(x));
    }
    figures_.connected = session_.connected();
    figures_.connects = session_.connects();
    figures_.alarms_delivered = feed_.delivered();
    figures_.alarm_queue = feed_.queued();
    figures_.alarm_queue_limit = c_.alarm_queue;
    figures_.alarms_dropped = feed_.dropped();
    figures_.journal_gaps = feed_.gaps();
    figures_.value_queue = outbox_.in_connection() + outbox_.waiting();
    figures_.value_queue_limit = outbox_.limit();
    figures_.values_replaced = outbox_.replaced();
    figures_.notifications = g_notifications;
    h.bridge = figures_;
    std::lock_guard<std::mutex> l(health_lock_);
    health_ = std::move(h);
  }

  std::string metrics_text() {
    HealthSnapshot h;
    {
      std::lock_guard<std::mutex> l(health_lock_);
      h = health_;
    }
    // The connection state is the session's own, current at every look.
    h.bridge.connected = session_.connected();
    return render_metrics(h);
  }

  const BridgeConfig& c_;
  ServerWatch server_;
  ChannelWatch watch_;
  std::unique_ptr<DeviceStates> states_;
  AlarmFeed feed_;
  WriteGate gate_;
  ValueOutbox outbox_;
  MqttSession session_;
  // The session as this thread has seen it through the session's events.
  // The network thread's own flag turns true before the connected event is
  // handled; sending on it would put alarms out that the event's resend
  // then sends a second time.
  bool online_ = false;
  // The server removed its tables; the bridge waits for new ones.
  bool server_gone_ = false;
  bool folder_replaced_ = false;  // said once
  static constexpr int kAwayCheckMs = 1000;
  std::unique_ptr<HttpServer> http_;
  // Sparkplug: the node, the newest reading per device and channel, the
  // devices born in this session, the primary host's state.
  std::unique_ptr<SparkplugNode> node_;
  std::unordered_map<uint64_t, ChannelReading> latest_;  // by SparkplugNode::channel_key
  std::set<int> born_;
  bool node_born_ = false, host_online_ = false;
  std::string last_write_error_;
  size_t historical_left_ = 0;
  std::set<int> alarm_mids_;
  std::map<int, int> shared_mids_;  // alarm ids that other messages took too
  int skipped_mid_ = -1;
  BridgeFigures figures_;
  std::mutex health_lock_;
  HealthSnapshot health_;
};

}  // namespace

int main(int argc, char** argv) {
  BridgeConfig config;
  std::string error;
  int r = parse_bridge_config(argc, argv, &config, &error);
  if (r == 1) return 0;
  // Usage errors (the command line or the settings file) as every program
  // gives them: after the program's name, exit status 2.
  if (r != 0) {
    fprintf(stderr, "ksp_bridge: %s\nRun with --help for more information.\n", error.c_str());
    return 2;
  }
  Credentials credentials;
  if (!config.credentials_file.empty() && read_credentials(config.credentials_file, &credentials, &error) != 0) {
    log_line("ERROR", "%s", error.c_str());
    return 2;
  }

  // Termination signals are read through a descriptor in the main loop.
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &mask, SFD_CLOEXEC);
  g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (signal_fd < 0 || g_wake_fd < 0) {
    log_line("ERROR", "signalfd/eventfd: %s", strerror(errno));
    return 1;
  }
  // The mailslot exists before the bridge enters itself as a subscriber.
  errno = 0;
  if (!dm_SignalInit(on_table_signal) && errno != 0) {
    log_line("ERROR", "cannot take signals: %s", strerror(errno));
    return 1;
  }
  int status = 0;
  {
    Bridge bridge(config);
    if (bridge.start(config.credentials_file.empty() ? nullptr : &credentials, &error) != 0) {
      // No device table (the server is not running) and the like: a
      // failure, not a usage error; the service starts it again.
      log_line("ERROR", "%s", error.c_str());
      status = 1;
    } else {
      status = bridge.run(signal_fd);
    }
    bridge.stop();
  }
  dm_SignalClose();
  if (status != kStartAfresh) return status;
  // The server's tables were made anew: this process starts again from
  // its beginning, with nothing mapped of the old ones. The alarm position
  // is kept on disk; the broker sees a clean goodbye and a new connection.
  close(signal_fd);
  close(g_wake_fd);
  execv("/proc/self/exe", argv);
  log_line("ERROR", "cannot start again against the server's new tables: %s", strerror(errno));
  return 3;
}
