// ksp_bridge: publishes the server's channel values, device states and
// alarm messages to an MQTT broker, takes allowed writes from it, and
// serves driver health for Prometheus. One main loop waits on the table
// signals, the broker session, the alarm journal, the scanners' pidfds, the
// server's tables and the termination signals; nothing is polled. When the
// server removes its tables, the bridge shows itself offline, waits for the
// new server's tables and starts itself afresh (the same process, a new
// image) against them. Exit status: 0 stopped, 2 could not start, 3 the
// server removed its tables and the bridge could not start itself again.
//
// The loop joins the layers: the stream of changes and alarms
// (ChannelWatch, DeviceStates, AlarmFeed), store and forward
// (StoreAndForward), the two dialects (JsonOutlet, SparkplugOutlet) and the
// session (MqttSession, Subscriptions, MessageIds).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "json_outlet.h"
#include "live_hold.h"
#include "http_server.h"
#include "message_ids.h"
#include "metrics.h"
#include "mqtt_session.h"
#include "payload.h"
#include "process_signals.h"
#include "server_follow.h"
#include "sparkplug_outlet.h"
#include "store_and_forward.h"
#include "subscriptions.h"
#include "value_outbox.h"
#include "write_requests.h"

namespace {

using namespace bridge;

// run()'s answer when the server made its tables anew.
constexpr int kStartAfresh = -1;

class Bridge {
 public:
  explicit Bridge(const BridgeConfig& c)
      : c_(c),
        feed_(c.journal, c.state_folder + "/alarm_position", c.alarm_queue),
        gate_(c.allow_set),
        json_(c, watch_, figures_, json_links()),
        store_(c) {}

  // The port of the metrics endpoint, 0 when there is none.
  int metrics_port() const { return http_ ? http_->port() : 0; }

  int start(const Credentials* credentials, std::string* error) {
    if (server_.start(error) != 0 || watch_.attach(getpid(), error) != 0) return -1;
    states_ = std::make_unique<DeviceStates>(watch_.devices());
    if (c_.sparkplug()) node_ = std::make_unique<SparkplugOutlet>(c_, watch_, *states_, figures_, sparkplug_links());
    if (feed_.start(error) != 0) return -1;
    store_.open();
    const std::vector<ChannelReading> all = watch_.collect(true);
    if (node_) node_->remember(all);
    states_->refresh(true);
    refresh_health();
    if (c_.metrics_port >= 0) {
      http_ = std::make_unique<HttpServer>([this] { return metrics_text(); });
      if (http_->start(c_.metrics_address, c_.metrics_port, error) != 0) return -1;
      log_line("INFO", "metrics on http://%s:%d/metrics", c_.metrics_address.c_str(), http_->port());
    }
    SessionWill will{c_.bridge_topic(), 1, true, [] { return presence_payload(false, 0); }};
    if (node_) will = node_->will();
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
  int run(const ProcessSignals& signals) {
    for (;;) {
      std::vector<pollfd> fds = {{signals.signal_fd(), POLLIN, 0},
                                 {signals.wake_fd(), POLLIN, 0},
                                 {session_.event_fd(), POLLIN, 0},
                                 {feed_.fd(), POLLIN, 0},
                                 {server_.fd(), POLLIN, 0}};
      for (int fd : states_->pidfds()) fds.push_back({fd, POLLIN, 0});
      const int r = poll(fds.data(), fds.size(), server_.poll_timeout(poll_timeout_ms()));
      if (r < 0) {
        if (errno == EINTR) continue;
        log_line("ERROR", "poll: %s", strerror(errno));
        return 1;
      }
      if (fds[0].revents) return 0;
      if (server_.went_away(fds[4].revents)) {
        server_gone_ = true;
        if (online_ && !c_.no_json) json_.presence(presence_now());
        if (node_) node_->server_gone();
      }
      switch (server_.next(fds[4].revents, r == 0)) {
        case ServerFollow::Next::kEnd:
          return 3;
        case ServerFollow::Next::kStartAfresh:
          return kStartAfresh;
        case ServerFollow::Next::kWait:
          break;
      }
      if (fds[1].revents && !server_gone_) {
        signals.drain_wakes();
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
      timers_due();
      refresh_health();
    }
  }

  void stop() {
    // The goodbyes go out before the disconnection, and the disconnection
    // waits for the broker's acknowledgement of the last: a broker that
    // finds the connection closed while it acknowledges takes it for a lost
    // one and publishes the will (a second NDEATH, an offline without time).
    stopping_ = true;
    int last = -1;
    if (online_ && node_) node_->goodbye(&last);
    if (online_ && !c_.no_json) json_.presence(presence_payload(false, dm_FileTimeNow()), &last);
    if (last >= 0 && !await_published(last, kGoodbyeMs))
      log_line("WARN", "the broker did not acknowledge the goodbye within %d ms: disconnecting anyway", kGoodbyeMs);
    session_.stop();
    // Held live changes are newer than every kept one: they are kept
    // after them, for the next start to send.
    park_held(kHistoryJson | kHistorySparkplug);
    store_.sync();
    if (http_) http_->stop();
    watch_.detach();
    log_line("INFO", "stopped: %llu values, %llu alarm messages delivered",
             static_cast<unsigned long long>(figures_.values), static_cast<unsigned long long>(feed_.delivered()));
  }

 private:
  // How long a goodbye (NDEATH, presence offline) waits for its
  // acknowledgement before the disconnection.
  static constexpr int kGoodbyeMs = SparkplugOutlet::kGoodbyeMs;
  using Clock = std::chrono::steady_clock;

  // Waits for the broker's acknowledgement of message `mid`; the other
  // acknowledgements still count (alarms), the rest is dropped: the bridge
  // is stopping. False when it did not come.
  bool await_published(int mid, int timeout_ms) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool done = false;
    for (;;) {
      for (const SessionEvent& e : session_.take_events()) {
        if (e.kind == SessionEvent::published) {
          done = done || e.code == mid;
          published(e.code);
        }
        if (e.kind == SessionEvent::disconnected) return false;
      }
      if (done) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{session_.event_fd(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
  }

  // ---- Subscriptions ---------------------------------------------------------
  std::string set_pattern() const { return json_.set_pattern(); }

  void subscribe_all() {
    std::vector<std::string> patterns;
    if (!c_.no_json) patterns.push_back(set_pattern());
    if (node_)
      for (std::string& p : node_->patterns()) patterns.push_back(std::move(p));
    subscriptions_.subscribe_all(patterns);
  }

  void subscribed(int mid, int granted) {
    std::string pattern;
    if (!subscriptions_.subscribed(mid, granted, &pattern) || pattern != set_pattern()) return;
    log_line("INFO", "taking write requests on %s", pattern.c_str());
    if (!server_gone_) json_.presence(presence_now());
  }

  bool writes_granted() const { return subscriptions_.granted(set_pattern()); }
  std::string presence_now() const { return presence_payload(!server_gone_, dm_FileTimeNow(), writes_granted()); }

  // The next timer: a subscription to ask for again, the NDEATH that the
  // node leaves its broker after. -1 when none.
  int poll_timeout_ms() const {
    std::optional<Clock::time_point> next;
    auto earlier = [&](const Clock::time_point& t) {
      if (!next || t < *next) next = t;
    };
    if (online_)
      if (const auto retry = subscriptions_.next_retry()) earlier(*retry);
    if (node_)
      if (const auto due = node_->next_due()) earlier(*due);
    if (const auto due = store_.next_due()) earlier(*due);
    if (!next) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
  }

  void timers_due() {
    const Clock::time_point now = Clock::now();
    if (online_) subscriptions_.retry_due(now);
    if (node_) node_->due(now);
    store_.due(now);
  }

  // Publishes a message that is not an alarm. Message ids wrap at 16 bits,
  // so one may equal an alarm's still waiting for its acknowledgement: the
  // first of the two "published" events for that id is then passed over.
  bool send(const std::string& topic, const std::string& payload, int qos, bool retain, int* taken = nullptr) {
    int mid = 0;
    if (session_.publish(topic, payload, qos, retain, &mid) != 0) return false;
    ids_.sent(mid);
    if (taken) *taken = mid;
    return true;
  }

  void tables_changed() {
    publish_channels(false);
    publish_states(false);
    for (const DeviceInfo& d : watch_.devices()) states_->count_reads(d.index, watch_.newest_reading(d.index));
  }

  void publish_channels(bool all) {
    const std::vector<ChannelReading> changes = watch_.collect(all);
    // Whether each reading's status word changed, for the Sparkplug DDATA.
    SparkplugOutlet::Marks marks;
    if (node_) marks = node_->take(changes);
    if (server_gone_) return;
    const bool json_up = online_ && !c_.no_json, sparkplug_up = node_ && node_->born();
    // A dialect that is down keeps its changes in the store (when the
    // store takes them; else they are lost and counted), after the ones
    // that waited for its history.
    unsigned down = 0;
    if (!c_.no_json && !json_up) down |= kHistoryJson;
    if (node_ && !sparkplug_up) down |= kHistorySparkplug;
    if (!all && down) {
      park_held(down);
      if (!changes.empty()) store_.keep(changes, marks.status_changed, watch_.devices(), down);
    }
    // A dialect that is up but still owes history holds its live changes
    // until the history has gone (forward_history sends them).
    const uint64_t now = dm_FileTimeNow();
    if (json_up) {
      if (!all && behind(kHistoryJson))
        held_json_.hold(changes, marks.status_changed);
      else
        json_.values(changes, now);
    }
    if (sparkplug_up && !all) {
      if (behind(kHistorySparkplug))
        held_sparkplug_.hold(changes, marks.status_changed, marks.reconfigured);
      else
        node_->live(changes, marks);
    }
    if (!all) forward_history();
  }

  // Whether a dialect's live changes must wait behind its history: while
  // the store owes it rows and can be read.
  bool behind(HistoryOutlet outlet) const { return store_.holding(outlet) && !store_.figures().failing; }

  // The held live changes of the dialects in `down` go into the store.
  void park_held(unsigned down) {
    for (const auto& [outlet, held] : {std::pair{kHistoryJson, &held_json_}, {kHistorySparkplug, &held_sparkplug_}}) {
      if (!(down & outlet) || held->empty()) continue;
      const LiveHold::Taken t = held->take();
      store_.keep(t.readings, t.status_changed, watch_.devices(), outlet);
    }
  }

  // The held live changes of a dialect that is up and owes no history
  // go out.
  void release_held() {
    if (online_ && !c_.no_json && !held_json_.empty() && !behind(kHistoryJson)) {
      const LiveHold::Taken t = held_json_.take();
      json_.values(t.readings, dm_FileTimeNow());
    }
    if (node_ && node_->born() && !held_sparkplug_.empty() && !behind(kHistorySparkplug)) {
      LiveHold::Taken t = held_sparkplug_.take();
      SparkplugOutlet::Marks marks{std::move(t.status_changed), std::move(t.reconfigured)};
      node_->live(t.readings, marks);
    }
  }

  void publish_states(bool all) {
    const std::vector<int> changed = states_->refresh(all);
    if (!online_ || server_gone_) return;
    const uint64_t now = dm_FileTimeNow();
    if (!c_.no_json) json_.states(changed, *states_, now);
    if (node_) node_->states_changed(changed);
  }

  // ---- Store and forward -----------------------------------------------------
  // Sends kept changes to the dialects that are back, as their windows allow.
  void forward_history() {
    if (stopping_ || server_gone_) return;
    const HistoryForwarder::Send json = [this](const std::vector<HistoryRow>& rows, size_t from, size_t* used,
                                               int* mid) { return json_.forward(rows, from, used, mid); };
    const HistoryForwarder::Send sparkplug = [this](const std::vector<HistoryRow>& rows, size_t from, size_t* used,
                                                    int* mid) { return node_->forward(rows, from, used, mid); };
    store_.forward(online_ && !c_.no_json ? &json : nullptr, node_ && node_->born() ? &sparkplug : nullptr);
    release_held();
  }

  // The connection is done with `mid`: true when it carried kept changes.
  bool history_done(int mid) {
    if (!store_.done(mid)) return false;
    forward_history();
    return true;
  }

  // ---- The dialects ----------------------------------------------------------
  JsonOutlet::Links json_links() {
    JsonOutlet::Links l;
    l.send = [this](const std::string& topic, const std::string& payload, int qos, bool retain, int* mid) {
      return send(topic, payload, qos, retain, mid);
    };
    l.send_alarm = [this](const std::string& topic, const std::string& payload, int* mid) {
      return session_.publish(topic, payload, 1, false, mid) == 0;
    };
    l.write_target = [this](const std::string& device, std::string* reason) { return write_target(device, reason); };
    l.write = [this](int device, const WriteRequest& r, std::string* reason) {
      return perform_write(device, r, reason);
    };
    return l;
  }

  SparkplugOutlet::Links sparkplug_links() {
    SparkplugOutlet::Links l;
    l.send = [this](const std::string& topic, const std::string& payload, int qos, bool retain, int* mid) {
      return send(topic, payload, qos, retain, mid);
    };
    l.leave_broker = [this] { session_.leave_broker(); };
    l.born = [this] {
      forward_history();
      pump_alarms();
    };
    l.online = [this] { return online_; };
    l.server_running = [this] { return !server_gone_; };
    l.write_target = [this](const std::string& device, std::string* reason) { return write_target(device, reason); };
    l.write = [this](int device, const WriteRequest& r, std::string* reason) {
      return perform_write(device, r, reason);
    };
    return l;
  }

  // Sends waiting alarm messages while the window has room.
  void pump_alarms() {
    const size_t window = std::min<size_t>(static_cast<size_t>(c_.alarm_window), c_.alarm_queue);
    // JSON off: the Sparkplug message carries the alarm, once the node is born.
    while (online_ && !stopping_ && (!c_.no_json || (node_ && node_->born())) && feed_.in_flight() < window) {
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
                        JournalPosition{e->inode, e->start_offset, e->seq, e->file}, historical_left_ > 0);
      if (payload.empty()) {
        // Not an alarm line: passed over, so it never blocks the feed.
        log_line("WARN", "alarm journal: passed over a line that is not an alarm message");
        const int fake = ids_.skipped();
        feed_.mark_sent(fake);
        feed_.acknowledged(fake);
        continue;
      }
      int mid = 0;
      if (!c_.no_json && !json_.alarm(device_name, payload, &mid)) break;
      if (node_ && node_->born()) {
        // The String metric "Alarm" of its device (of the node for a table
        // no live device owns): the journal line and its place.
        const std::string place = "\tjournal_file=" + journal_file_text(e->file) +
                                  "\tjournal_inode=" + std::to_string(e->inode) +
                                  "\tjournal_seq=" + std::to_string(e->seq);
        int sparkplug_mid = 0;
        if (!node_->alarm(device, e->line, place, historical_left_ > 0, &sparkplug_mid) && c_.no_json) break;
        if (c_.no_json) mid = sparkplug_mid;
      }
      if (historical_left_ > 0) --historical_left_;
      feed_.mark_sent(mid);
      ids_.alarm_sent(mid, json_.outbox().holds(mid) || store_.holds(mid));
      ++figures_.alarms;
    }
  }

  // The connection is done with message `mid`. While stopping, nothing
  // more goes out after the goodbye: an acknowledged alarm still moves the
  // kept position.
  void published(int mid) {
    const MessageIds::Done done = ids_.published(mid);
    if (done == MessageIds::Done::shared) {
      // Two messages hold this id: the one that is not an alarm is done.
      if (!history_done(mid)) json_.done(mid, stopping_);
      return;
    }
    if (done == MessageIds::Done::alarm) {
      feed_.acknowledged(mid);
      pump_alarms();
    } else if (!history_done(mid)) {
      json_.done(mid, stopping_);
    }
  }

  void session_events() {
    for (SessionEvent& e : session_.take_events()) {
      switch (e.kind) {
        case SessionEvent::connected:
          log_line("INFO", "connected to the broker %s", e.topic.c_str());
          online_ = true;
          json_.outbox().reset();
          feed_.resend_in_flight();
          ids_.reset();
          // What waits now goes out after an outage: historical for a host.
          historical_left_ = feed_.queued();
          subscribe_all();
          if (!c_.no_json) json_.presence(presence_now());
          // The snapshot: every channel and every device state, retained;
          // then the changes the store kept meanwhile, historical.
          publish_channels(true);
          publish_states(true);
          forward_history();
          if (node_) node_->connected();
          pump_alarms();
          break;
        case SessionEvent::disconnected:
          log_line("WARN", "lost the broker (%d); reconnecting", e.code);
          online_ = false;
          if (node_) node_->disconnected();
          subscriptions_.lost();
          json_.outbox().reset();
          store_.reset();
          feed_.resend_in_flight();
          ids_.reset();
          break;
        case SessionEvent::published:
          if (node_) node_->published(e.code);
          published(e.code);
          break;
        case SessionEvent::message:
          if (node_ && e.topic.compare(0, 8, "spBv1.0/") == 0) {
            node_->message(e.topic, e.payload);
            break;
          }
          json_.message(e, session_.retain_as_published());
          break;
        case SessionEvent::subscribed:
          subscribed(e.code, e.granted);
          break;
      }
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
    const ValueOutbox& outbox = json_.outbox();
    figures_.value_queue = outbox.in_connection();
    figures_.value_queue_limit = outbox.limit();
    figures_.values_waiting = outbox.waiting();
    const ConnectFailures failed = session_.connect_failures();
    figures_.connects_unreachable = failed.unreachable;
    figures_.connects_closed = failed.closed;
    figures_.connects_refused = failed.refused;
    figures_.subscriptions = subscriptions_.figures();
    figures_.values_replaced = outbox.replaced();
    figures_.notifications = ProcessSignals::table_notifications();
    figures_.history = store_.figures();
    figures_.history_forwarded_json = store_.forwarded(kHistoryJson);
    figures_.history_forwarded_sparkplug = store_.forwarded(kHistorySparkplug);
    figures_.live_held_json = held_json_.size();
    figures_.live_held_sparkplug = held_sparkplug_.size();
    figures_.live_replaced_json = held_json_.replaced();
    figures_.live_replaced_sparkplug = held_sparkplug_.replaced();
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
  ServerFollow server_{"the bridge", "offline until it is back"};
  // The server removed its tables; the bridge waits for new ones. Set
  // where server_.went_away() says so, never cleared: server_.away().
  bool server_gone_ = false;
  ChannelWatch watch_;
  std::unique_ptr<DeviceStates> states_;
  AlarmFeed feed_;
  WriteGate gate_;
  // The two dialects: the JSON topics, and the Sparkplug node when there is one.
  JsonOutlet json_;
  // Store and forward: the changes that wait on disk, and their way out
  // per dialect.
  StoreAndForward store_;
  // Live changes that wait while a dialect's history goes out.
  LiveHold held_json_, held_sparkplug_;
  MqttSession session_;
  // The session as this thread has seen it through the session's events.
  // The network thread's own flag turns true before the connected event is
  // handled; sending on it would put alarms out that the event's resend
  // then sends a second time.
  bool online_ = false;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<SparkplugOutlet> node_;
  Subscriptions subscriptions_{session_};
  bool stopping_ = false;  // the goodbyes are out: nothing more is sent
  size_t historical_left_ = 0;
  MessageIds ids_;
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
  ProcessSignals signals;
  if (signals.start() != 0) return 1;
  int status = 0;
  int metrics_port = 0;
  {
    Bridge bridge(config);
    if (bridge.start(config.credentials_file.empty() ? nullptr : &credentials, &error) != 0) {
      // No device table (the server is not running) and the like: a
      // failure, not a usage error; the service starts it again.
      log_line("ERROR", "%s", error.c_str());
      status = 1;
    } else {
      metrics_port = bridge.metrics_port();
      status = bridge.run(signals);
    }
    bridge.stop();
  }
  signals.stop_table_signals();
  if (status != kStartAfresh) return status;
  // The server's tables were made anew: this process starts again from
  // its beginning, with nothing mapped of the old ones. The alarm position
  // is kept on disk; the broker sees a clean goodbye and a new connection.
  // Metrics on any free port stay on the one they were given, where the
  // scraper finds them.
  signals.close_fds();
  return start_afresh(afresh_arguments(argc, argv, "--metrics-port", config.metrics_port, metrics_port));
}
