#include "mqtt_session.h"

#include <mosquitto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge_log.h"

namespace bridge {

namespace {

std::once_flag g_lib_init;

std::string mosq_error(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : std::string(mosquitto_strerror(rc));
}

}  // namespace

MqttSession::MqttSession() { event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

MqttSession::~MqttSession() {
  if (mosq_) {
    if (started_) mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  if (event_fd_ >= 0) close(event_fd_);
}

int MqttSession::start(const BridgeConfig& c, const Credentials* credentials, const std::string& will_topic,
                       const std::string& will_payload, std::string* error) {
  std::call_once(g_lib_init, [] { mosquitto_lib_init(); });
  if (event_fd_ < 0) {
    *error = std::string("eventfd: ") + strerror(errno);
    return -1;
  }
  will_topic_ = will_topic;
  // A clean session: what the bridge must deliver it keeps itself (the
  // alarm feed), and the snapshot on connect makes the values whole.
  mosq_ = mosquitto_new(c.client_id.c_str(), true, this);
  if (!mosq_) {
    *error = std::string("cannot make an MQTT client: ") + strerror(errno);
    return -1;
  }
  mosquitto_connect_callback_set(mosq_, &MqttSession::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MqttSession::on_disconnect);
  mosquitto_publish_callback_set(mosq_, &MqttSession::on_publish);
  mosquitto_message_callback_set(mosq_, &MqttSession::on_message);
  mosquitto_subscribe_callback_set(mosq_, &MqttSession::on_subscribe);
  // The library's own errors (a TLS handshake that fails verification ...)
  // go to the bridge's log.
  mosquitto_log_callback_set(mosq_, [](mosquitto*, void*, int level, const char* text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) log_line("WARN", "mqtt: %s", text);
  });
  int rc = mosquitto_will_set(mosq_, will_topic.c_str(), static_cast<int>(will_payload.size()), will_payload.data(), 1,
                              true);
  if (rc == MOSQ_ERR_SUCCESS && credentials)
    rc = mosquitto_username_pw_set(mosq_, credentials->user.c_str(), credentials->password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && c.tls()) {
    rc = mosquitto_tls_set(mosq_, c.ca_file.empty() ? nullptr : c.ca_file.c_str(),
                           c.ca_path.empty() ? nullptr : c.ca_path.c_str(),
                           c.cert_file.empty() ? nullptr : c.cert_file.c_str(),
                           c.key_file.empty() ? nullptr : c.key_file.c_str(), nullptr);
    // Peer verification on, and the host name checked against the
    // certificate (never "insecure").
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, c.tls_version.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
  }
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_reconnect_delay_set(mosq_, static_cast<unsigned>(c.reconnect_min_s),
                                       static_cast<unsigned>(c.reconnect_max_s), true);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "MQTT settings: " + mosq_error(rc);
    return -1;
  }
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "MQTT network thread: " + mosq_error(rc);
    return -1;
  }
  started_ = true;
  // A broker that is not there yet is tried again by the network thread.
  rc = mosquitto_connect_async(mosq_, c.host.c_str(), c.port, c.keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS)
    log_line("WARN", "broker %s:%d: %s; trying again", c.host.c_str(), c.port, mosq_error(rc).c_str());
  return 0;
}

std::vector<SessionEvent> MqttSession::take_events() {
  uint64_t n;
  while (read(event_fd_, &n, sizeof n) > 0) {
  }
  std::lock_guard<std::mutex> l(lock_);
  std::vector<SessionEvent> out;
  out.swap(events_);
  return out;
}

int MqttSession::publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid) {
  if (!connected_) return -1;
  int id = 0;
  int rc = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return -1;
  if (mid) *mid = id;
  return 0;
}

int MqttSession::subscribe(const std::string& pattern, int qos) {
  return mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS ? 0 : -1;
}

void MqttSession::stop(const std::string& goodbye_payload) {
  if (!mosq_ || !started_) return;
  if (connected_) {
    int mid = 0;
    mosquitto_publish(mosq_, &mid, will_topic_.c_str(), static_cast<int>(goodbye_payload.size()),
                      goodbye_payload.data(), 1, true);
    mosquitto_disconnect(mosq_);
  }
  mosquitto_loop_stop(mosq_, !connected_);
  started_ = false;
}

void MqttSession::post(SessionEvent e) {
  {
    std::lock_guard<std::mutex> l(lock_);
    events_.push_back(std::move(e));
  }
  uint64_t one = 1;
  ssize_t n = write(event_fd_, &one, sizeof one);
  (void)n;
}

void MqttSession::on_connect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MqttSession*>(self);
  if (rc == 0) {
    s->connected_ = true;
    ++s->connects_;
  }
  s->post(SessionEvent{SessionEvent::connected, rc, {}, {}});
}

void MqttSession::on_disconnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MqttSession*>(self);
  s->connected_ = false;
  s->post(SessionEvent{SessionEvent::disconnected, rc, {}, {}});
}

void MqttSession::on_publish(mosquitto*, void* self, int mid) {
  static_cast<MqttSession*>(self)->post(SessionEvent{SessionEvent::published, mid, {}, {}});
}

void MqttSession::on_subscribe(mosquitto*, void* self, int mid, int, const int*) {
  static_cast<MqttSession*>(self)->post(SessionEvent{SessionEvent::subscribed, mid, {}, {}});
}

void MqttSession::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  SessionEvent e{SessionEvent::message, 0, m->topic ? m->topic : "", {}, m->retain};
  if (m->payload && m->payloadlen > 0)
    e.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  static_cast<MqttSession*>(self)->post(std::move(e));
}

}  // namespace bridge
