// The bridge's session with the MQTT broker on libmosquitto's own network
// thread: TLS with the broker's certificate and host name verified, user
// name and password, a retained last will that marks the bridge offline,
// and reconnection with exponential back-off. What the network thread
// learns (connected, lost, a message acknowledged, a message received) is
// queued for the bridge's main loop, which is woken through an eventfd.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "credentials.h"

struct mosquitto;
struct mosquitto_message;

namespace bridge {

struct SessionEvent {
  enum Kind { connected, disconnected, published, message, subscribed } kind = connected;
  int code = 0;  // connect/disconnect reason, or the acknowledged message id
  std::string topic, payload;
  bool retained = false;  // a message the broker kept and delivers at subscription
};

class MqttSession {
 public:
  MqttSession();
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Sets the session up and starts connecting (also when the broker is not
  // there yet). `will_payload` goes retained to `will_topic` when the
  // connection ends without a goodbye. 0, or -1 with the reason in `error`.
  int start(const BridgeConfig& c, const Credentials* credentials, const std::string& will_topic,
            const std::string& will_payload, std::string* error);
  int event_fd() const { return event_fd_; }
  std::vector<SessionEvent> take_events();
  // 0 with the message id in *mid, or -1 (not connected, or refused).
  int publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid = nullptr);
  int subscribe(const std::string& pattern, int qos);
  bool connected() const { return connected_; }
  uint64_t connects() const { return connects_; }
  // Publishes `payload` retained to the will topic, disconnects and stops
  // the network thread.
  void stop(const std::string& goodbye_payload);

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_message(mosquitto*, void* self, const mosquitto_message* m);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  void post(SessionEvent e);
  mosquitto* mosq_ = nullptr;
  int event_fd_ = -1;
  std::mutex lock_;
  std::vector<SessionEvent> events_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> connects_{0};
  std::string will_topic_;
  bool started_ = false;
};

}  // namespace bridge
