#include "sparkplug_outlet.h"

#include <algorithm>

#include "bridge_log.h"
#include "dm/timestamp.h"

namespace bridge {

SparkplugOutlet::SparkplugOutlet(const BridgeConfig& c, const ChannelWatch& watch, const DeviceStates& states,
                                 BridgeFigures& figures, Links links)
    : c_(c),
      watch_(watch),
      states_(states),
      figures_(figures),
      links_(std::move(links)),
      node_(c.sparkplug_group, c.sparkplug_node, c.state_folder + "/sparkplug_bdseq") {}

SessionWill SparkplugOutlet::will() {
  // The death certificate is the will (QoS 1, not retained), with the
  // bdSeq of each new session.
  return SessionWill{node_.node_topic("NDEATH"), 1, false, [this] {
                       std::string why;
                       std::string death = node_.next_death(&why);
                       if (death.empty()) {
                         log_line("WARN", "%s", why.c_str());
                         death = node_.ndeath();
                       }
                       return death;
                     }};
}

std::vector<std::string> SparkplugOutlet::patterns() const {
  std::vector<std::string> out = {node_.node_topic("NCMD"), node_.node_topic("DCMD") + "/+"};
  if (!c_.sparkplug_host.empty()) out.push_back(node_.state_topic(c_.sparkplug_host));
  return out;
}

SparkplugOutlet::Marks SparkplugOutlet::take(const std::vector<ChannelReading>& changes) {
  Marks m;
  m.status_changed.reserve(changes.size());
  // One look-up a reading: the channel's entry is compared, then replaced.
  for (const ChannelReading& r : changes) {
    const auto [was, first] = latest_.try_emplace(SparkplugNode::channel_key(r.device, r.prefix, r.channel), r);
    m.status_changed.push_back(first || was->second.status != r.status);
    if (first) continue;
    if (was->second.conf != r.conf && born_.count(r.device)) m.reconfigured.insert(r.device);
    was->second = r;
  }
  return m;
}

void SparkplugOutlet::remember(const std::vector<ChannelReading>& readings) {
  for (const ChannelReading& r : readings) latest_[SparkplugNode::channel_key(r.device, r.prefix, r.channel)] = r;
}

void SparkplugOutlet::live(const std::vector<ChannelReading>& changes, Marks& marks) {
  std::set<int>& reconfigured = marks.reconfigured;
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
  // The changes of a born device wait for its DDATA (HeldData).
  for (size_t i = 0; i < changes.size(); ++i) {
    const ChannelReading& r = changes[i];
    if (!born_.count(r.device) || reconfigured.count(r.device)) continue;  // a new birth carries them
    HeldData& h = held_[r.device];
    if (h.readings.empty()) h.due = Clock::now() + std::chrono::milliseconds(ddata_hold_ms(r.device));
    const uint64_t key = SparkplugNode::channel_key(r.device, r.prefix, r.channel);
    const bool status = i < marks.status_changed.size() && marks.status_changed[i];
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

int SparkplugOutlet::ddata_hold_ms(int device) const {
  return std::clamp<int32_t>(states_.period_ms(device), 20, 1000);
}

void SparkplugOutlet::send_held(int device) {
  auto h = held_.find(device);
  if (h == held_.end()) return;
  if (node_born_ && born_.count(device) && !h->second.readings.empty())
    send(node_.device_topic("DDATA", device_name(device)),
         node_.ddata(device, h->second.readings, h->second.status_changed, 0, h->second.readings.size(),
                     unix_ms(dm_FileTimeNow())),
         0);
  held_.erase(h);
}

bool SparkplugOutlet::send(const std::string& topic, const std::string& payload, int qos, int* mid) {
  if (!links_.send(topic, payload, qos, false, mid)) return false;
  ++figures_.sparkplug;
  return true;
}

// A device is alive for a host while its scanner runs with its configuration.
bool SparkplugOutlet::device_alive(int d) const {
  const DeviceState& s = states_.state(d);
  return s.running && s.loaded && links_.server_running();
}

void SparkplugOutlet::device_birth_or_death(int d) {
  if (device_alive(d) && !born_.count(d)) {
    std::vector<ChannelReading> channels;
    for (const auto& [key, r] : latest_)
      if (r.device == d) channels.push_back(r);
    std::sort(channels.begin(), channels.end(), [](const ChannelReading& a, const ChannelReading& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : a.channel < b.channel;
    });
    held_.erase(d);  // the birth carries the newest readings
    if (send(node_.device_topic("DBIRTH", device_name(d)), node_.dbirth(d, channels, unix_ms(dm_FileTimeNow())), 0))
      born_.insert(d);
  } else if (!device_alive(d) && born_.count(d)) {
    device_death(d);
  }
}

void SparkplugOutlet::device_death(int d) {
  send_held(d);  // what changed before the death, then the death
  send(node_.device_topic("DDEATH", device_name(d)), node_.ddeath(unix_ms(dm_FileTimeNow())), 0);
  born_.erase(d);
}

void SparkplugOutlet::states_changed(const std::vector<int>& devices) {
  if (node_born_)
    for (int d : devices) device_birth_or_death(d);
}

void SparkplugOutlet::server_gone() {
  if (node_born_)
    for (int d : std::set<int>(born_)) device_death(d);
}

// At every new session, at a rebirth request, when the primary host comes
// online.
void SparkplugOutlet::births() {
  if (!links_.online() || leave_after_ || (!c_.sparkplug_host.empty() && !host_online_)) return;
  NodeFigures f;
  f.server_running = links_.server_running();
  f.devices = static_cast<int>(watch_.devices().size());
  f.values = figures_.values;
  f.alarms = figures_.alarms;
  f.writes_done = figures_.writes_done;
  f.writes_refused = figures_.writes_refused;
  f.last_write_error = last_write_error_;
  born_.clear();
  held_.clear();
  node_born_ = send(node_.node_topic("NBIRTH"), node_.nbirth(f, unix_ms(dm_FileTimeNow())), 0);
  if (!node_born_) return;
  for (const DeviceInfo& d : watch_.devices()) device_birth_or_death(d.index);
  links_.born();
}

void SparkplugOutlet::connected() {
  host_online_ = false;
  leave_after_.reset();
  if (c_.sparkplug_host.empty()) births();
}

void SparkplugOutlet::disconnected() {
  node_born_ = false;
  born_.clear();
  leave_after_.reset();
  held_.clear();
}

void SparkplugOutlet::published(int mid) {
  if (leave_after_ && *leave_after_ == mid) leave_broker();
}

void SparkplugOutlet::leave_broker() {
  leave_after_.reset();
  links_.leave_broker();
}

std::optional<SparkplugOutlet::Clock::time_point> SparkplugOutlet::next_due() const {
  std::optional<Clock::time_point> next;
  if (leave_after_) next = leave_by_;
  for (const auto& [device, h] : held_)
    if (!next || h.due < *next) next = h.due;
  return next;
}

void SparkplugOutlet::due(Clock::time_point now) {
  std::vector<int> due;
  for (const auto& [device, h] : held_)
    if (h.due <= now) due.push_back(device);
  for (int d : due) send_held(d);
  if (leave_after_ && leave_by_ <= now) {
    log_line("WARN", "the broker did not acknowledge the NDEATH within %d ms: leaving it anyway", kGoodbyeMs);
    leave_broker();
  }
}

void SparkplugOutlet::message(const std::string& topic, const std::string& payload) {
  if (!c_.sparkplug_host.empty() && topic == node_.state_topic(c_.sparkplug_host)) {
    host_state(payload);
    return;
  }
  std::vector<SparkplugCommand> commands;
  if (!SparkplugNode::decode_commands(payload, &commands)) {
    log_line("WARN", "Sparkplug: a command on %s that is not a Sparkplug B payload", topic.c_str());
    return;
  }
  if (topic == node_.node_topic("NCMD")) {
    for (const SparkplugCommand& c : commands)
      if (c.name == "Node Control/Rebirth" && c.boolean && c.boolean_value) {
        log_line("INFO", "Sparkplug: rebirth asked for");
        births();
        return;
      }
    return;
  }
  const std::string head = node_.node_topic("DCMD") + "/";
  if (topic.compare(0, head.size(), head) != 0) return;
  const std::string device = topic.substr(head.size());
  for (const SparkplugCommand& c : commands) write(device, c);
}

void SparkplugOutlet::host_state(const std::string& payload) {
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
    const bool sent = node_born_ && links_.send(node_.node_topic("NDEATH"), node_.ndeath(), 1, false, &mid);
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
}

// A DCMD metric: written through the checks of a JSON write request.
void SparkplugOutlet::write(const std::string& device_text, const SparkplugCommand& c) {
  WriteRequest r;
  r.device = device_text;
  r.channel = c.name;
  r.value = c.value;
  std::string reason;
  const int device = links_.write_target(device_text, &reason);
  int alias_device = -1;
  std::string by_alias;
  if (r.channel.empty() && c.has_alias && node_.channel_of(c.alias, &alias_device, &by_alias) &&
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
  } else if (links_.write(device, r, &reason) == 0) {
    log_line("INFO", "Sparkplug write to %s: %s", device_text.c_str(), reason.c_str());
    return;
  }
  last_write_error_ = (r.channel.empty() ? device_text : device_text + "/" + r.channel) + ": " + reason;
  log_line("WARN", "Sparkplug write refused: %s", last_write_error_.c_str());
  if (node_born_)
    send(node_.node_topic("NDATA"), node_.ndata_write_error(last_write_error_, unix_ms(dm_FileTimeNow())), 0);
}

bool SparkplugOutlet::alarm(int device, const std::string& line, const std::string& place, bool historical,
                            int* mid) {
  const std::string topic =
      device >= 0 && born_.count(device) ? node_.device_topic("DDATA", device_name(device)) : node_.node_topic("NDATA");
  if (device >= 0) send_held(device);  // the values before the alarm
  return send(topic, node_.alarm(line + place, historical, unix_ms(dm_FileTimeNow())), 1, mid);
}

int SparkplugOutlet::forward(const std::vector<HistoryRow>& rows, size_t from, size_t* used, int* mid) {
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
  return send(node_.device_topic("DDATA", rows[from].device),
              node_.ddata(device, readings, status, 0, readings.size(), unix_ms(dm_FileTimeNow()), true), 0, mid)
             ? 0
             : -1;
}

bool SparkplugOutlet::goodbye(int* mid) {
  return links_.send(node_.node_topic("NDEATH"), node_.ndeath(), 1, false, mid);
}

}  // namespace bridge
