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
#include "history_forwarder.h"
#include "history_store.h"
#include "http_server.h"
#include "metrics.h"
#include "mqtt_session.h"
#include "payload.h"
#include "process_signals.h"
#include "server_follow.h"
#include "sparkplug_node.h"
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
        outbox_(c.value_queue),
        history_(c.store_folder, c.store_max_bytes, c.store_max_age_s),
        json_history_(history_, kHistoryJson, kHistoryWindow, kHistoryWindow),
        sparkplug_history_(history_, kHistorySparkplug, 4, kHistoryMetrics) {}

  // The port of the metrics endpoint, 0 when there is none.
  int metrics_port() const { return http_ ? http_->port() : 0; }

  int start(const Credentials* credentials, std::string* error) {
    if (server_.start(error) != 0 || watch_.attach(getpid(), error) != 0) return -1;
    states_ = std::make_unique<DeviceStates>(watch_.devices());
    if (feed_.start(error) != 0) return -1;
    open_history();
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
        if (online_ && !c_.no_json) send(c_.bridge_topic(), presence_now(), 1, true);
        if (node_born_)
          for (int d : std::set<int>(born_)) device_death(d);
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
    if (online_ && node_) send(node_->node_topic("NDEATH"), node_->ndeath(), 1, false, &last);
    if (online_ && !c_.no_json) send(c_.bridge_topic(), presence_payload(false, dm_FileTimeNow()), 1, true, &last);
    if (last >= 0 && !await_published(last, kGoodbyeMs))
      log_line("WARN", "the broker did not acknowledge the goodbye within %d ms: disconnecting anyway", kGoodbyeMs);
    session_.stop();
    history_.sync();
    if (http_) http_->stop();
    watch_.detach();
    log_line("INFO", "stopped: %llu values, %llu alarm messages delivered",
             static_cast<unsigned long long>(figures_.values), static_cast<unsigned long long>(feed_.delivered()));
  }

 private:
  // How long a goodbye (NDEATH, presence offline) waits for its
  // acknowledgement before the disconnection.
  static constexpr int kGoodbyeMs = 5000;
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
  // Every subscription of a connection is checked against what the broker
  // granted; a refused one is asked for again after a delay that doubles
  // from 1 s to 60 s.
  struct Subscription {
    std::string pattern;
    int mid = -1;
    bool granted = false;
    int delay_s = 1;
    std::optional<Clock::time_point> retry_at;
  };
  std::string set_pattern() const { return c_.base + "/+/+/set"; }

  void subscribe_all() {
    subscriptions_.clear();
    if (!c_.no_json) subscriptions_.push_back({set_pattern()});
    if (node_) {
      subscriptions_.push_back({node_->node_topic("NCMD")});
      subscriptions_.push_back({node_->node_topic("DCMD") + "/+"});
      if (!c_.sparkplug_host.empty()) subscriptions_.push_back({node_->state_topic(c_.sparkplug_host)});
    }
    for (Subscription& s : subscriptions_) subscribe(s);
  }

  void subscribe(Subscription& s) {
    s.retry_at.reset();
    s.mid = -1;
    if (session_.subscribe(s.pattern, 1, &s.mid) != 0) subscription_refused(s, "the connection did not take it");
  }

  void subscription_refused(Subscription& s, const std::string& why) {
    s.granted = false;
    s.mid = -1;
    log_line("WARN", "the broker refused the subscription to %s (%s): asking again in %d s", s.pattern.c_str(),
             why.c_str(), s.delay_s);
    s.retry_at = Clock::now() + std::chrono::seconds(s.delay_s);
    s.delay_s = std::min(s.delay_s * 2, 60);
  }

  void subscribed(int mid, int granted) {
    for (Subscription& s : subscriptions_) {
      if (s.mid != mid) continue;
      if (granted >= 0x80) {
        char code[32];
        snprintf(code, sizeof code, "reason 0x%02x", granted);
        subscription_refused(s, code);
        return;
      }
      s.mid = -1;
      s.delay_s = 1;
      if (s.granted) return;
      s.granted = true;
      if (s.pattern == set_pattern()) {
        log_line("INFO", "taking write requests on %s", s.pattern.c_str());
        if (!server_gone_) send(c_.bridge_topic(), presence_now(), 1, true);
      }
      return;
    }
  }

  bool writes_granted() const {
    for (const Subscription& s : subscriptions_)
      if (s.pattern == set_pattern()) return s.granted;
    return false;
  }
  std::string presence_now() const { return presence_payload(!server_gone_, dm_FileTimeNow(), writes_granted()); }

  // The next timer: a subscription to ask for again, the NDEATH that the
  // node leaves its broker after. -1 when none.
  int poll_timeout_ms() const {
    std::optional<Clock::time_point> next;
    auto earlier = [&](const Clock::time_point& t) {
      if (!next || t < *next) next = t;
    };
    if (online_)
      for (const Subscription& s : subscriptions_)
        if (s.retry_at) earlier(*s.retry_at);
    if (leave_after_) earlier(leave_by_);
    for (const auto& [device, h] : held_) earlier(h.due);
    if (history_sync_at_) earlier(*history_sync_at_);
    if (!next) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
  }

  void timers_due() {
    const Clock::time_point now = Clock::now();
    if (online_)
      for (Subscription& s : subscriptions_)
        if (s.retry_at && *s.retry_at <= now) subscribe(s);
    std::vector<int> due;
    for (const auto& [device, h] : held_)
      if (h.due <= now) due.push_back(device);
    for (int d : due) send_held(d);
    if (history_sync_at_ && *history_sync_at_ <= now) {
      history_sync_at_.reset();
      if (!history_.sync()) history_trouble("cannot sync the history store to the disk");
    }
    if (leave_after_ && leave_by_ <= now) {
      log_line("WARN", "the broker did not acknowledge the NDEATH within %d ms: leaving it anyway", kGoodbyeMs);
      leave_broker();
    }
  }

  void leave_broker() {
    leave_after_.reset();
    session_.leave_broker();
  }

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
    // Born devices whose channel texts or limits changed (a reconfigure):
    // a DDATA cannot carry them, a new DBIRTH does.
    std::set<int> reconfigured;
    if (node_)
      for (const ChannelReading& r : changes) {
        const auto was = latest_.find(SparkplugNode::channel_key(r.device, r.prefix, r.channel));
        status_changed.push_back(was == latest_.end() || was->second.status != r.status);
        if (was != latest_.end() && was->second.conf != r.conf && born_.count(r.device)) reconfigured.insert(r.device);
      }
    remember(changes);
    if (server_gone_) return;
    bool json_live = online_ && !c_.no_json, sparkplug_live = node_born_ && !all;
    // A change that cannot go out live, or would overtake the history
    // still owed, waits in the store (when the store takes it).
    unsigned owed = 0;
    if (!c_.no_json && (!online_ || json_history_.holding())) owed |= kHistoryJson;
    if (node_ && (!node_born_ || sparkplug_history_.holding())) owed |= kHistorySparkplug;
    if (!all && owed && !changes.empty() && keep_history(changes, status_changed, owed)) {
      json_live = json_live && !(owed & kHistoryJson);
      sparkplug_live = sparkplug_live && !(owed & kHistorySparkplug);
      forward_history();
    }
    const uint64_t now = dm_FileTimeNow();
    if (json_live)
      for (const ChannelReading& r : changes)
        outbox_.offer(device_topic(r.device) + "/" + r.id(), channel_payload(r, now), value_sender());
    if (!sparkplug_live) return;
    for (auto d = reconfigured.begin(); d != reconfigured.end();) {
      if (!device_alive(*d)) {  // its death comes with its state
        d = reconfigured.erase(d);
        continue;
      }
      send_held(*d);  // what changed before, under the old birth
      born_.erase(*d);
      device_birth_or_death(*d);
      ++d;
    }
    // The changes of a born device wait for its DDATA (held_data()).
    for (size_t i = 0; i < changes.size(); ++i) {
      const ChannelReading& r = changes[i];
      if (!born_.count(r.device) || reconfigured.count(r.device)) continue;  // a new birth carries them
      HeldData& h = held_[r.device];
      if (h.readings.empty()) h.due = Clock::now() + std::chrono::milliseconds(ddata_hold_ms(r.device));
      const uint64_t key = SparkplugNode::channel_key(r.device, r.prefix, r.channel);
      const bool status = i < status_changed.size() && status_changed[i];
      if (auto at = h.index.find(key); at != h.index.end()) {
        // A newer reading of a channel already held: the newest goes, with
        // its status word when either changed it.
        h.readings[at->second] = r;
        h.status_changed[at->second] = h.status_changed[at->second] || status;
      } else {
        h.index.emplace(key, h.readings.size());
        h.readings.push_back(r);
        h.status_changed.push_back(status);
      }
    }
  }

  // ---- One DDATA per device and pass -----------------------------------------
  // A scanner publishes its tables one by one through its pass (each kind
  // when read, the status rows after each exchange), a notification each.
  // The changes of a device are held from the first one for a scan period
  // (20 ms at least, 1 s at most), then go out as one DDATA: the channels
  // that changed, by alias, each channel once with its newest reading.
  struct HeldData {
    std::vector<ChannelReading> readings;
    std::vector<bool> status_changed;
    std::unordered_map<uint64_t, size_t> index;  // channel key -> readings
    Clock::time_point due{};
  };
  int ddata_hold_ms(int device) const { return std::clamp<int32_t>(states_->period_ms(device), 20, 1000); }

  void send_held(int device) {
    auto h = held_.find(device);
    if (h == held_.end()) return;
    if (node_born_ && born_.count(device) && !h->second.readings.empty())
      sparkplug_send(node_->device_topic("DDATA", device_name(device)),
                     node_->ddata(device, h->second.readings, h->second.status_changed, 0, h->second.readings.size(),
                                  unix_ms(dm_FileTimeNow())),
                     0);
    held_.erase(h);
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

  // ---- Store and forward -----------------------------------------------------
  void open_history() {
    std::string error, note;
    if (history_.open(&error, &note) != 0) {
      history_trouble("the history store cannot be used: " + error + " (changes that cannot go out live are lost "
                      "until it can)");
      return;
    }
    if (!note.empty()) history_trouble(note);
    // Rows owed to an outlet this configuration leaves out never go.
    std::string ignored;
    if (c_.no_json) history_.forwarded(kHistoryJson, INT64_MAX, &ignored);
    if (!c_.sparkplug()) history_.forwarded(kHistorySparkplug, INT64_MAX, &ignored);
    json_history_.look();
    sparkplug_history_.look();
    if (history_.figures().rows > 0)
      log_line("INFO", "%llu value change(s) wait in %s for the broker",
               static_cast<unsigned long long>(history_.figures().rows), history_.path().c_str());
  }

  // A failure of the store: logged at once, then at most once a minute
  // with the number of failures since (they are counted in /metrics).
  void history_trouble(const std::string& what) {
    const Clock::time_point now = Clock::now();
    if (history_unsaid_ > 0 && now - history_said_ < std::chrono::minutes(1)) {
      ++history_unsaid_;
      return;
    }
    if (history_unsaid_ > 1)
      log_line("WARN", "%s (%llu store failures since the last line)", what.c_str(),
               static_cast<unsigned long long>(history_unsaid_ - 1));
    else
      log_line("WARN", "%s", what.c_str());
    history_said_ = now;
    history_unsaid_ = 1;
  }

  // Keeps the changes for the outlets in `owed`; false when the store did
  // not take them (they then go out live where they can).
  bool keep_history(const std::vector<ChannelReading>& changes, const std::vector<bool>& status_changed,
                    unsigned owed) {
    std::vector<HistoryRow> rows;
    rows.reserve(changes.size());
    for (size_t i = 0; i < changes.size(); ++i)
      rows.push_back(history_row(changes[i], device_name(changes[i].device),
                                 i < status_changed.size() && status_changed[i], owed));
    std::string error;
    for (HistoryForwarder* f : {&json_history_, &sparkplug_history_}) {
      f->mark(&error);
      if (!error.empty()) history_trouble(error);
    }
    const HistoryFigures before = history_.figures();
    if (history_.keep(rows, dm_FileTimeNow(), &error) != 0) {
      history_trouble("cannot keep " + std::to_string(rows.size()) + " value change(s): " + error);
      return false;
    }
    if (before.failing || history_unsaid_ > 0) {
      if (before.failing) log_line("INFO", "the history store %s takes changes again", history_.path().c_str());
      history_unsaid_ = 0;
    }
    if (owed & kHistoryJson) json_history_.kept();
    if (owed & kHistorySparkplug) sparkplug_history_.kept();
    if (!history_sync_at_) history_sync_at_ = Clock::now() + std::chrono::seconds(1);
    const HistoryFigures& after = history_.figures();
    const uint64_t dropped = after.dropped_size + after.dropped_age;
    if (dropped != history_dropped_said_ && Clock::now() - history_dropped_at_ >= std::chrono::minutes(1)) {
      log_line("WARN", "the history store is full: dropped its oldest value changes (%llu for its size, %llu for "
               "their age so far)", static_cast<unsigned long long>(after.dropped_size),
               static_cast<unsigned long long>(after.dropped_age));
      history_dropped_said_ = dropped;
      history_dropped_at_ = Clock::now();
    }
    return true;
  }

  // Sends kept changes to the outlets that are back, as their windows allow.
  void forward_history() {
    if (stopping_ || server_gone_) return;
    const bool json_was = json_history_.holding(), sparkplug_was = sparkplug_history_.holding();
    forward_outlets();
    if (json_was && !json_history_.holding())
      log_line("INFO", "the value changes kept for the JSON topics went out (%llu so far)",
               static_cast<unsigned long long>(json_history_.forwarded()));
    if (sparkplug_was && !sparkplug_history_.holding())
      log_line("INFO", "the value changes kept for the Sparkplug node went out (%llu so far)",
               static_cast<unsigned long long>(sparkplug_history_.forwarded()));
  }

  void forward_outlets() {
    std::string error;
    if (online_ && !c_.no_json && json_history_.holding()) {
      json_history_.pump(
          [this](const std::vector<HistoryRow>& rows, size_t from, size_t* used, int* mid) {
            const HistoryRow& h = rows[from];
            *used = 1;
            const std::string topic = c_.base + "/" + h.device + "/" + h.prefix + std::to_string(h.channel);
            // Not retained: the topic's retained message stays the newest.
            return send(topic, channel_payload(history_reading(h, 0), 0, true), 1, false, mid) ? 0 : -1;
          },
          &error);
      if (!error.empty()) history_trouble(error);
    }
    if (node_born_ && sparkplug_history_.holding()) {
      sparkplug_history_.pump(
          [this](const std::vector<HistoryRow>& rows, size_t from, size_t* used, int* mid) {
            // One DDATA carries the consecutive rows of one device.
            size_t to = from + 1;
            while (to < rows.size() && rows[to].device == rows[from].device) ++to;
            *used = to - from;
            int device = -1;
            for (const DeviceInfo& d : watch_.devices())
              if (d.name == rows[from].device) device = d.index;
            if (device < 0 || !born_.count(device)) return 1;  // no birth to refer to: passed over
            std::vector<ChannelReading> readings;
            std::vector<bool> status;
            for (size_t i = from; i < to; ++i) {
              readings.push_back(history_reading(rows[i], device));
              status.push_back(rows[i].status_changed);
            }
            return sparkplug_send(node_->device_topic("DDATA", rows[from].device),
                                  node_->ddata(device, readings, status, 0, readings.size(),
                                               unix_ms(dm_FileTimeNow()), true),
                                  0, mid)
                       ? 0
                       : -1;
          },
          &error);
      if (!error.empty()) history_trouble(error);
    }
  }

  // The connection is done with `mid`: true when it carried kept changes.
  bool history_done(int mid) {
    std::string error;
    const bool ours = json_history_.done(mid, &error) || sparkplug_history_.done(mid, &error);
    if (!error.empty()) history_trouble(error);
    if (ours) {
      if (!history_sync_at_) history_sync_at_ = Clock::now() + std::chrono::seconds(1);
      forward_history();
    }
    return ours;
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
      held_.erase(d);  // the birth carries the newest readings
      if (sparkplug_send(node_->device_topic("DBIRTH", device_name(d)),
                         node_->dbirth(d, channels, unix_ms(dm_FileTimeNow())), 0))
        born_.insert(d);
    } else if (!device_alive(d) && born_.count(d)) {
      device_death(d);
    }
  }

  void device_death(int d) {
    send_held(d);  // what changed before the death, then the death
    sparkplug_send(node_->device_topic("DDEATH", device_name(d)), node_->ddeath(unix_ms(dm_FileTimeNow())), 0);
    born_.erase(d);
  }

  // NBIRTH (seq 0) and a DBIRTH for every live device: at every new session,
  // at a rebirth request, when the primary host comes online.
  void births() {
    if (!node_ || !online_ || leave_after_ || (!c_.sparkplug_host.empty() && !host_online_)) return;
    NodeFigures f;
    f.server_running = !server_gone_;
    f.devices = static_cast<int>(watch_.devices().size());
    f.values = figures_.values;
    f.alarms = figures_.alarms;
    f.writes_done = figures_.writes_done;
    f.writes_refused = figures_.writes_refused;
    f.last_write_error = last_write_error_;
    born_.clear();
    held_.clear();
    node_born_ = sparkplug_send(node_->node_topic("NBIRTH"), node_->nbirth(f, unix_ms(dm_FileTimeNow())), 0);
    if (!node_born_) return;
    for (const DeviceInfo& d : watch_.devices()) device_birth_or_death(d.index);
    forward_history();
    pump_alarms();
  }

  void handle_sparkplug(const std::string& topic, const std::string& payload) {
    if (!c_.sparkplug_host.empty() && topic == node_->state_topic(c_.sparkplug_host)) {
      // 3.0 STATE: {"online": true|false, "timestamp": ...}, retained.
      // Anything else is the broker's bad input: logged, changes nothing.
      HostState state;
      std::string why;
      if (!SparkplugNode::parse_state(payload, &state, &why)) {
        log_line("WARN", "Sparkplug: ignored a STATE of the primary host %s that is not 3.0's (%s): %.200s",
                 c_.sparkplug_host.c_str(), why.c_str(), payload.c_str());
        return;
      }
      // An online older than the host's last offline is stale (the host's
      // will carries the timestamp of the online it follows, so an offline
      // of the same time is taken and an online of it is not).
      if (state.online ? host_offline_at_ && state.timestamp <= *host_offline_at_
                       : host_online_at_ && state.timestamp < *host_online_at_) {
        log_line("INFO", "Sparkplug: ignored a STATE %s of %s from %llu, older than the last %s (%llu)",
                 state.online ? "online" : "offline", c_.sparkplug_host.c_str(),
                 static_cast<unsigned long long>(state.timestamp), state.online ? "offline" : "online",
                 static_cast<unsigned long long>(state.online ? *host_offline_at_ : *host_online_at_));
        return;
      }
      (state.online ? host_online_at_ : host_offline_at_) = state.timestamp;
      const bool online = state.online;
      if (online && !host_online_) {
        log_line("INFO", "Sparkplug primary host %s is online: births", c_.sparkplug_host.c_str());
        host_online_ = true;
        births();
      } else if (!online && host_online_) {
        log_line("WARN", "Sparkplug primary host %s went offline on this broker: trying the next",
                 c_.sparkplug_host.c_str());
        host_online_ = false;
        // A clean goodbye sends no will: the death certificate goes first,
        // and the node leaves once the broker has acknowledged it (left in
        // flight, the connection's next session would send it again).
        int mid = -1;
        const bool sent = node_born_ && send(node_->node_topic("NDEATH"), node_->ndeath(), 1, false, &mid);
        node_born_ = false;
        born_.clear();
        if (sent) {
          leave_after_ = mid;
          leave_by_ = Clock::now() + std::chrono::milliseconds(kGoodbyeMs);
        } else {
          leave_broker();
        }
      } else if (!online && !leave_after_ && c_.brokers.size() > 1) {
        // Not online here either (3.0's several servers): the node walks
        // the list to a broker where its host is online.
        log_line("INFO", "Sparkplug primary host %s is offline on this broker: trying the next",
                 c_.sparkplug_host.c_str());
        leave_broker();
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
    while (online_ && !stopping_ && (!c_.no_json || node_born_) && feed_.in_flight() < window) {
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
        const std::string text = e->line + "\tjournal_file=" + journal_file_text(e->file) +
                                 "\tjournal_inode=" + std::to_string(e->inode) +
                                 "\tjournal_seq=" + std::to_string(e->seq);
        const std::string topic = device >= 0 && born_.count(device)
                                      ? node_->device_topic("DDATA", device_name)
                                      : node_->node_topic("NDATA");
        if (device >= 0) send_held(device);  // the values before the alarm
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
      if (outbox_.holds(mid) || json_history_.holds(mid) || sparkplug_history_.holds(mid)) ++shared_mids_[mid];
      ++figures_.alarms;
    }
  }

  // The connection is done with message `mid`. While stopping, nothing
  // more goes out after the goodbye: an acknowledged alarm still moves the
  // kept position.
  void published(int mid) {
    if (auto shared = shared_mids_.find(mid); shared != shared_mids_.end()) {
      // Two messages hold this id: the one that is not an alarm is done.
      if (--shared->second == 0) shared_mids_.erase(shared);
      if (!history_done(mid) && outbox_.done(mid) && !stopping_) outbox_.flush(value_sender());
      return;
    }
    if (alarm_mids_.erase(mid)) {
      feed_.acknowledged(mid);
      pump_alarms();
    } else if (history_done(mid)) {
    } else if (outbox_.done(mid) && !stopping_) {
      outbox_.flush(value_sender());
    }
  }

  void session_events() {
    for (SessionEvent& e : session_.take_events()) {
      switch (e.kind) {
        case SessionEvent::connected:
          log_line("INFO", "connected to the broker %s", e.topic.c_str());
          online_ = true;
          outbox_.reset();
          feed_.resend_in_flight();
          alarm_mids_.clear();
          shared_mids_.clear();
          // What waits now goes out after an outage: historical for a host.
          historical_left_ = feed_.queued();
          leave_after_.reset();
          subscribe_all();
          if (!c_.no_json) send(c_.bridge_topic(), presence_now(), 1, true);
          // The snapshot: every channel and every device state, retained;
          // then the changes the store kept meanwhile, historical.
          publish_channels(true);
          publish_states(true);
          forward_history();
          if (node_) {
            host_online_ = false;
            if (c_.sparkplug_host.empty()) births();
          }
          pump_alarms();
          break;
        case SessionEvent::disconnected:
          log_line("WARN", "lost the broker (%d); reconnecting", e.code);
          online_ = false;
          node_born_ = false;
          born_.clear();
          leave_after_.reset();
          held_.clear();
          for (Subscription& s : subscriptions_) {
            s.granted = false;
            s.mid = -1;
            s.retry_at.reset();
          }
          outbox_.reset();
          json_history_.reset();
          sparkplug_history_.reset();
          feed_.resend_in_flight();
          alarm_mids_.clear();
          shared_mids_.clear();
          break;
        case SessionEvent::published:
          if (leave_after_ && *leave_after_ == e.code) leave_broker();
          published(e.code);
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
    figures_.value_queue = outbox_.in_connection();
    figures_.value_queue_limit = outbox_.limit();
    figures_.values_waiting = outbox_.waiting();
    const ConnectFailures failed = session_.connect_failures();
    figures_.connects_unreachable = failed.unreachable;
    figures_.connects_closed = failed.closed;
    figures_.connects_refused = failed.refused;
    figures_.subscriptions.clear();
    for (const Subscription& s : subscriptions_) figures_.subscriptions.emplace_back(s.pattern, s.granted);
    figures_.values_replaced = outbox_.replaced();
    figures_.notifications = ProcessSignals::table_notifications();
    figures_.history = history_.figures();
    figures_.history.failing = figures_.history.failing || !history_.is_open();
    figures_.history_forwarded_json = json_history_.forwarded();
    figures_.history_forwarded_sparkplug = sparkplug_history_.forwarded();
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
  ValueOutbox outbox_;
  // Store and forward: the changes that wait on disk, and their way out
  // per outlet (JSON messages, at most kHistoryWindow in flight; Sparkplug
  // DDATA of at most kHistoryMetrics metrics).
  static constexpr size_t kHistoryWindow = 32, kHistoryMetrics = 100;
  HistoryStore history_;
  HistoryForwarder json_history_, sparkplug_history_;
  std::optional<Clock::time_point> history_sync_at_;  // the next checkpoint
  Clock::time_point history_said_{};                  // the last trouble line
  uint64_t history_unsaid_ = 0;                       // troubles since
  uint64_t history_dropped_said_ = 0;                 // dropped rows logged
  Clock::time_point history_dropped_at_{};            // when
  MqttSession session_;
  // The session as this thread has seen it through the session's events.
  // The network thread's own flag turns true before the connected event is
  // handled; sending on it would put alarms out that the event's resend
  // then sends a second time.
  bool online_ = false;
  std::unique_ptr<HttpServer> http_;
  // Sparkplug: the node, the newest reading per device and channel, the
  // devices born in this session, the primary host's state.
  std::unique_ptr<SparkplugNode> node_;
  std::unordered_map<uint64_t, ChannelReading> latest_;  // by SparkplugNode::channel_key
  std::set<int> born_;
  bool node_born_ = false, host_online_ = false;
  // The NDEATH the node leaves its broker after (its acknowledgement, or
  // leave_by_ when none comes).
  std::optional<int> leave_after_;
  Clock::time_point leave_by_{};
  std::vector<Subscription> subscriptions_;
  std::map<int, HeldData> held_;  // by device
  bool stopping_ = false;  // the goodbyes are out: nothing more is sent
  // The timestamps of the primary host's last STATE online and offline.
  std::optional<uint64_t> host_online_at_, host_offline_at_;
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
