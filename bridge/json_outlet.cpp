#include "json_outlet.h"

#include "bridge_log.h"
#include "dm/timestamp.h"
#include "payload.h"

namespace bridge {

JsonOutlet::JsonOutlet(const BridgeConfig& c, const ChannelWatch& watch, BridgeFigures& figures, Links links)
    : c_(c), watch_(watch), figures_(figures), links_(std::move(links)), outbox_(c.value_queue) {}

bool JsonOutlet::presence(const std::string& payload, int* mid) {
  return links_.send(c_.bridge_topic(), payload, 1, true, mid);
}

std::string JsonOutlet::device_topic(int device) const {
  return c_.base + "/" + watch_.devices()[static_cast<size_t>(device)].name;
}

// Values and states go out through the outbox, retained at the configured
// QoS. They are counted here, when handed to the connection: one that
// waited in the outbox and was replaced there never went out.
int JsonOutlet::send_value(const std::string& topic, const std::string& payload, int* mid) {
  if (!links_.send(topic, payload, c_.qos, true, mid)) return -1;
  static const std::string kState = "/state";
  const bool state =
      topic.size() > kState.size() && topic.compare(topic.size() - kState.size(), kState.size(), kState) == 0;
  ++(state ? figures_.states : figures_.values);
  return 0;
}

ValueOutbox::Send JsonOutlet::value_sender() {
  return [this](const std::string& topic, const std::string& payload, int* mid) {
    return send_value(topic, payload, mid);
  };
}

void JsonOutlet::values(const std::vector<ChannelReading>& changes, uint64_t now) {
  for (const ChannelReading& r : changes)
    outbox_.offer(device_topic(r.device) + "/" + r.id(), channel_payload(r, now), value_sender());
}

void JsonOutlet::states(const std::vector<int>& devices, const DeviceStates& states, uint64_t now) {
  for (int d : devices)
    outbox_.offer(device_topic(d) + "/state", state_payload(watch_.devices()[static_cast<size_t>(d)], states.state(d), now),
                  value_sender());
}

bool JsonOutlet::done(int mid, bool stopping) {
  if (!outbox_.done(mid)) return false;
  if (!stopping) outbox_.flush(value_sender());
  return true;
}

bool JsonOutlet::alarm(const std::string& device_name, const std::string& payload, int* mid) {
  return links_.send_alarm(c_.base + "/" + device_name + "/alarms", payload, mid);
}

int JsonOutlet::forward(const std::vector<HistoryRow>& rows, size_t from, size_t* used, int* mid) {
  const HistoryRow& h = rows[from];
  *used = 1;
  const std::string topic = c_.base + "/" + h.device + "/" + h.prefix + std::to_string(h.channel);
  // Not retained: the topic's retained message stays the newest.
  return links_.send(topic, channel_payload(history_reading(h, 0), 0, true), 1, false, mid) ? 0 : -1;
}

void JsonOutlet::message(const SessionEvent& e, bool retain_as_published) {
  // An empty retained message clears a kept request: no request.
  if (e.retained && e.payload.empty()) return;
  if (e.retained) {
    // A write request is an event, never a state: one the broker kept is
    // old, and writing it at every start would send a stale setpoint to
    // the module.
    if (figures_.writes_retained++ % 1000 == 0)
      log_line("WARN", "ignored a retained write request on %s (%llu so far); clear it with an empty retained "
               "message", e.topic.c_str(), static_cast<unsigned long long>(figures_.writes_retained));
    return;
  }
  // With MQTT 3.1.1 the clearing of a kept request comes without its
  // retain flag: an empty message is passed over. With 5 it is an empty
  // request, refused.
  if (!e.payload.empty() || retain_as_published) handle_set(e.topic, e.payload);
}

void JsonOutlet::handle_set(const std::string& topic, const std::string& payload) {
  WriteRequest r;
  if (!parse_set_topic(c_.base, topic, &r)) return;
  std::string reason;
  const int device = links_.write_target(r.device, &reason);
  const bool parsed = device >= 0 && parse_set_payload(payload, &r.value, &reason);
  if (parsed && links_.write(device, r, &reason) == 0) {
    log_line("INFO", "write from %s: %s", topic.c_str(), reason.c_str());
    return;
  }
  if (!parsed) ++figures_.writes_refused;  // refused before the write
  log_line("WARN", "write refused on %s: %s", topic.c_str(), reason.c_str());
  if (links_.send(c_.base + "/" + r.device + "/error", refusal_payload(topic, payload, reason, dm_FileTimeNow()), 1,
                  false, nullptr))
    ++figures_.errors;
}

}  // namespace bridge
