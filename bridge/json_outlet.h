// The JSON dialect of the bridge: what goes into which topic. Every
// channel's newest value and every device's state, retained, through the
// bounded outbox; the bridge's presence; alarm messages; kept changes as
// messages marked historical, not retained; write requests on
// <base>/<device>/<channel>/set, a refusal answered on <base>/<device>/error.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "channel_watch.h"
#include "device_state.h"
#include "history_store.h"
#include "metrics.h"
#include "mqtt_session.h"
#include "value_outbox.h"
#include "write_requests.h"

namespace bridge {

class JsonOutlet {
 public:
  // What the outlet asks of the bridge around it.
  struct Links {
    // Publishes on the session; false when the connection did not take it.
    std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid)> send;
    // Publishes an alarm message: its id is the alarm's own.
    std::function<bool(const std::string& topic, const std::string& payload, int* mid)> send_alarm;
    // The device a write names (-1 with the reason when none), and the
    // write through the allow list (0, or -1 with the reason).
    std::function<int(const std::string& device, std::string* reason)> write_target;
    std::function<int(int device, const WriteRequest& r, std::string* reason)> write;
  };

  JsonOutlet(const BridgeConfig& c, const ChannelWatch& watch, BridgeFigures& figures, Links links);

  // The pattern of the write requests.
  std::string set_pattern() const { return c_.base + "/+/+/set"; }
  // The bridge's presence (retained); the goodbye's message id in *mid.
  bool presence(const std::string& payload, int* mid = nullptr);

  // Changed channels and device states, through the outbox.
  void values(const std::vector<ChannelReading>& changes, uint64_t now);
  void states(const std::vector<int>& devices, const DeviceStates& states, uint64_t now);
  // An alarm message of `device_name`: QoS 1, not retained.
  bool alarm(const std::string& device_name, const std::string& payload, int* mid);
  // Kept changes from rows[from]: one message (HistoryForwarder::Send).
  int forward(const std::vector<HistoryRow>& rows, size_t from, size_t* used, int* mid);
  // A message on the write requests' topics.
  void message(const SessionEvent& e, bool retain_as_published);

  // The outbox of values and states in the connection.
  ValueOutbox& outbox() { return outbox_; }
  // The connection is done with `mid`: when it was the outbox's, the next
  // waiting values go (unless the bridge is stopping).
  bool done(int mid, bool stopping);

 private:
  int send_value(const std::string& topic, const std::string& payload, int* mid);
  ValueOutbox::Send value_sender();
  std::string device_topic(int device) const;
  void handle_set(const std::string& topic, const std::string& payload);

  const BridgeConfig& c_;
  const ChannelWatch& watch_;
  BridgeFigures& figures_;
  Links links_;
  ValueOutbox outbox_;
};

}  // namespace bridge
