// The bridge's session with an MQTT broker of its list, on a network
// thread of its own that runs libmosquitto's loop: TLS with the broker's
// certificate and host name verified, user name and password, a retained
// last will that marks the bridge offline, and on a lost connection the
// next broker of the list (ServerRotation: at once, then a doubling delay
// once every broker failed). What the network thread learns (connected,
// lost, a message acknowledged, a message received) is queued for the
// bridge's main loop, which is woken through an eventfd.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_config.h"
#include "credentials.h"

struct mosquitto;
struct mosquitto_message;

namespace bridge {

struct SessionEvent {
  enum Kind { connected, disconnected, published, message, subscribed } kind = connected;
  int code = 0;  // disconnect reason, or the acknowledged message id
  std::string topic, payload;  // connected: the broker as host:port
  bool retained = false;  // a message the broker kept and delivers at subscription
  int granted = 0;        // subscribed: the QoS granted, 0x80 and above a refusal
};

// Why connection attempts failed, counted by kind.
struct ConnectFailures {
  uint64_t unreachable = 0;  // no connection (refused by the host, no route, TLS)
  uint64_t closed = 0;       // the broker closed it before its CONNACK
  uint64_t refused = 0;      // the broker's CONNACK refused it (a reason code)
};

// The last will: made anew before every connection attempt (a Sparkplug
// death certificate carries the session's own bdSeq).
struct SessionWill {
  std::string topic;
  int qos = 1;
  bool retain = true;
  std::function<std::string()> payload;
};

class MqttSession {
 public:
  MqttSession();
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Sets the session up and starts connecting to the first broker of the
  // list (also when none is there yet). The will goes out when a
  // connection ends without a goodbye. 0, or -1 with the reason in `error`.
  int start(const BridgeConfig& c, const Credentials* credentials, SessionWill will, std::string* error);
  int event_fd() const { return event_fd_; }
  std::vector<SessionEvent> take_events();
  // 0 with the message id in *mid, or -1 (not connected, or refused).
  int publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid = nullptr);
  // 0 with the message id of the SUBSCRIBE in *mid, or -1.
  int subscribe(const std::string& pattern, int qos, int* mid = nullptr);
  // True when a message's retain flag is the publisher's (MQTT 5); with
  // 3.1.1 a live message always comes without it.
  bool retain_as_published() const { return version_ == 5; }
  bool connected() const { return connected_; }
  uint64_t connects() const { return connects_; }
  ConnectFailures connect_failures() const;
  // Disconnects (what was published before goes out first) and stops the
  // network thread.
  void stop();
  // Ends the connection; the network thread goes on to the next broker.
  void leave_broker();

 private:
  void run();  // the network thread
  // An accepted connection's traffic until it ends (the network thread):
  // it reads what the broker sends and writes what the other threads
  // queued, woken by their wake() once per burst. The library's own loop
  // would wake at every message (its internal pipe gets a byte per packet
  // and is read a byte per round). The library's error code at the end.
  int serve(bool* told);
  // Tells the network thread that packets wait (once until it looks).
  void wake();
  bool stopping();
  // Waits `seconds` unless the session is stopped first; false when stopped.
  bool pause(int seconds);
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_message(mosquitto*, void* self, const mosquitto_message* m);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  void post(SessionEvent e);
  // A failed attempt: counted, and logged unless the same broker failed
  // for the same reason less than a minute ago (then counted in the next
  // line). Network thread.
  void attempt_failed(const std::string& broker, uint64_t ConnectFailures::*kind, const std::string& reason);
  struct Logged {
    std::string reason;
    std::chrono::steady_clock::time_point at;
    uint64_t unlogged = 0;
  };
  std::map<std::string, Logged> failures_logged_;  // by broker (network thread)
  mutable std::mutex failures_lock_;
  ConnectFailures failures_;
  std::atomic<int> connack_{-1};  // the CONNACK's reason code of this attempt
  mosquitto* mosq_ = nullptr;
  int event_fd_ = -1;
  int wake_fd_ = -1;                        // wakes the network thread in serve()
  std::atomic<bool> wake_pending_{false};  // a wake is written and not yet seen
  std::mutex lock_;
  std::vector<SessionEvent> events_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> connects_{0};
  SessionWill will_;
  std::vector<BrokerAddress> brokers_;
  int keepalive_s_ = 30, min_delay_s_ = 1, max_delay_s_ = 60, version_ = 5;
  std::thread thread_;
  std::mutex stop_lock_;
  std::condition_variable stop_wake_;
  bool stopping_ = false;  // under stop_lock_
  std::string current_;    // the broker of the connection (network thread)
  bool started_ = false;
};

}  // namespace bridge
