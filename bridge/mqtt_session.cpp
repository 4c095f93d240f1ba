/*
 * Runs an MQTT client whose network thread walks the broker list, connects, and then serves the
 * accepted connection with its own poll loop, while other threads publish and subscribe through
 * the same client handle. Everything that thread learns, from libmosquitto callbacks or from its
 * own attempt bookkeeping, becomes a SessionEvent appended to events_ under lock_ and signalled on
 * event_fd_; the main loop drains them with take_events. Other threads reach the network thread in
 * two ways: wake_fd_ tells it that packets are queued, and stopping_ with stop_wake_ tells it to
 * stop, which also cuts a reconnect pause short. start must succeed before stop or leave_broker do
 * anything, and the destructor stops a session that is still running.
 */
#include "mqtt_session.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge_log.h"
#include "server_rotation.h"

namespace bridge {

namespace {

// Library initialisation happens once per process, however many sessions start.
std::once_flag g_lib_init;

// With MOSQ_ERR_ERRNO the library leaves the cause in errno, so the text comes from strerror;
// every other code has a text of its own from the library.
std::string mosq_error(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : std::string(mosquitto_strerror(rc));
}

// A CONNACK's refusal: the MQTT 3.1.1 return codes and the 5 reason codes.
std::string connack_text(int code) {
  switch (code) {
    case 1:
    case 132:
      return "protocol version";
    case 2:
    case 133:
      return "client id rejected";
    case 3:
    case 136:
    case 137:
      return "broker unavailable";
    case 4:
    case 134:
      return "bad user name or password";
    case 5:
    case 135:
      return "not authorised";
    // Codes with no case above get the library's reason text when they are 128 or above, and the
    // generic word otherwise.
    default:
      return code >= 128 ? mosquitto_reason_string(code) : "refused";
  }
}

}  // namespace

// Both eventfds are made here so that event_fd() is valid before start; a failure leaves -1, which
// start reports.
MqttSession::MqttSession() {
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// A running session is told to stop the same way stop() does, so the network thread leaves both
// its loop and any reconnect pause, and it is joined before the client handle it uses is
// destroyed.
MqttSession::~MqttSession() {
  if (started_) {
    {
      std::lock_guard<std::mutex> l(stop_lock_);
      stopping_ = true;
    }
    stop_wake_.notify_all();
    mosquitto_disconnect(mosq_);
    wake();
  }
  if (thread_.joinable()) thread_.join();
  if (mosq_) mosquitto_destroy(mosq_);
  if (event_fd_ >= 0) close(event_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Settings are copied before the broker list is checked. Any failure after mosquitto_new keeps the
// handle in mosq_ for the destructor to free, and started_ stays false, so stop and leave_broker
// then do nothing.
int MqttSession::start(const BridgeConfig& c, const Credentials* credentials, SessionWill will, std::string* error) {
  std::call_once(g_lib_init, [] { mosquitto_lib_init(); });
  if (event_fd_ < 0 || wake_fd_ < 0) {
    *error = std::string("eventfd: ") + strerror(errno);
    return -1;
  }
  will_ = std::move(will);
  brokers_ = c.brokers;
  keepalive_s_ = c.keepalive_s;
  min_delay_s_ = c.reconnect_min_s;
  max_delay_s_ = c.reconnect_max_s;
  version_ = c.mqtt_version;
  if (brokers_.empty()) {
    *error = "no broker to connect to";
    return -1;
  }
  // A clean session: what the bridge must deliver it keeps itself (the
  // alarm feed), and the snapshot on connect makes the values whole.
  mosq_ = mosquitto_new(c.client_id.c_str(), true, this);
  if (!mosq_) {
    *error = std::string("cannot make an MQTT client: ") + strerror(errno);
    return -1;
  }
  // The network thread is ours; other threads publish and subscribe.
  mosquitto_threaded_set(mosq_, true);
  // Every later setting runs only while rc is still success, so the code reported is the one from
  // the first call that failed; the callbacks are set either way.
  int rc =
      mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, version_ == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, &MqttSession::on_connect);
  mosquitto_publish_callback_set(mosq_, &MqttSession::on_publish);
  mosquitto_message_callback_set(mosq_, &MqttSession::on_message);
  mosquitto_subscribe_callback_set(mosq_, &MqttSession::on_subscribe);
  // The library's own errors (a TLS handshake that fails verification ...)
  // go to the bridge's log.
  mosquitto_log_callback_set(mosq_, [](mosquitto*, void*, int level, const char* text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) log_line("WARN", "mqtt: %s", text);
  });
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
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "MQTT settings: " + mosq_error(rc);
    return -1;
  }
  // Brokers that are not there yet are tried by the network thread.
  thread_ = std::thread([this] { run(); });
  // started_ becomes true only once the thread exists, and the destructor and stop rely on it
  // before they signal and join.
  started_ = true;
  return 0;
}

// The flag is read under stop_lock_ because it pairs with the condition variable that pause waits
// on.
bool MqttSession::stopping() {
  std::lock_guard<std::mutex> l(stop_lock_);
  return stopping_;
}

bool MqttSession::pause(int seconds) {
  std::unique_lock<std::mutex> l(stop_lock_);
  // wait_for with a predicate returns the flag, so a stop that came before or during the wait ends
  // it at once and gives false.
  return !stop_wake_.wait_for(l, std::chrono::seconds(seconds), [this] { return stopping_; });
}

// One attempt per round: the will is set anew (its payload is rebuilt each time), then connect,
// then the library's loop until the CONNACK, then serve until the connection ends. An accepted
// connection tells the rotation and posts disconnected. An attempt that was never accepted counts
// as refused or closed, unless this thread's own goodbye for a stop ended it. The rotation then
// gives the delay before the next try, which a stop cuts short.
void MqttSession::run() {
  ServerRotation rotation(brokers_.size(), min_delay_s_, max_delay_s_);
  for (;;) {
    if (stopping()) return;
    const BrokerAddress& b = brokers_[rotation.current()];
    const std::string will = will_.payload();
    int rc = mosquitto_will_set(mosq_, will_.topic.c_str(), static_cast<int>(will.size()), will.data(), will_.qos,
                                will_.retain);
    // Reset so that a code from an earlier attempt cannot make this one look refused; on_connect
    // stores the new one.
    connack_ = -1;
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_connect(mosq_, b.host.c_str(), b.port, keepalive_s_);
    if (rc != MOSQ_ERR_SUCCESS) {
      attempt_failed(b.text(), &ConnectFailures::unreachable, mosq_error(rc));
    } else {
      // Until the connection ends (lost, refused, or the goodbye of
      // stop()). A stop that came while connecting ends it here.
      current_ = b.text();
      // told records that this thread has already sent the disconnect for a stop, so it goes out
      // once and the ending is not counted as a failed attempt.
      bool told = false;
      // Until the broker accepted the connection (a TLS handshake and the
      // CONNACK), the library's own loop; then this thread's (serve).
      while (!connected_ && (rc = mosquitto_loop(mosq_, 1000, 1)) == MOSQ_ERR_SUCCESS) {
        if (!told && stopping()) {
          mosquitto_disconnect(mosq_);
          told = true;
        }
      }
      if (connected_ && rc == MOSQ_ERR_SUCCESS) rc = serve(&told);
      // exchange clears the flag so that publish refuses at once, and its result tells whether
      // this attempt had been accepted.
      if (connected_.exchange(false)) {
        rotation.connected();
        post(SessionEvent{SessionEvent::disconnected, rc, {}, {}});
      } else if (!told) {
        // connack_ is -1 when no CONNACK came and 0 on acceptance, so only a positive code is a
        // refusal; the other cases count as closed.
        const int connack = connack_;
        if (connack > 0)
          attempt_failed(b.text(), &ConnectFailures::refused,
                         "refused the connection: " + connack_text(connack) + " (reason code " +
                             std::to_string(connack) + ")");
        else
          attempt_failed(b.text(), &ConnectFailures::closed,
                         "closed the connection before accepting it (" + mosq_error(rc) +
                             "); its log says why (a broker that refuses some topic names closes it so)");
      }
    }
    // Asked after every attempt, accepted or not; 0 means the next try starts at once.
    const int wait = rotation.failed();
    if (wait > 0 && !pause(wait)) return;
  }
}

// poll watches the broker socket (for writing only while the library has output queued) and
// wake_fd_. The one second timeout lets loop_misc do its keepalive work when nothing arrives.
// Returns the first library error, or MOSQ_ERR_NO_CONN once the socket is gone.
int MqttSession::serve(bool* told) {
  for (;;) {
    if (!*told && stopping()) {
      mosquitto_disconnect(mosq_);
      *told = true;
    }
    const int fd = mosquitto_socket(mosq_);
    // A negative socket means the library has closed the connection, for instance after the
    // disconnect sent for a stop.
    if (fd < 0) return MOSQ_ERR_NO_CONN;
    pollfd p[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                   {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, 1000) < 0) {
      // A signal that interrupts poll is no error; the round starts again.
      if (errno == EINTR) continue;
      return MOSQ_ERR_ERRNO;
    }
    if (p[1].revents) {
      uint64_t n;
      // Reads until the nonblocking eventfd is empty.
      while (read(wake_fd_, &n, sizeof n) > 0) {
      }
    }
    // Cleared before the packets are written: a publish after this point
    // wakes this thread again.
    wake_pending_ = false;
    int rc = MOSQ_ERR_SUCCESS;
    if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 1);
    // The socket is checked again because the read may have closed the connection.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_))
      rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0) rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
  }
}

void MqttSession::wake() {
  // Only the first wake since serve last cleared the flag writes to the eventfd; the other
  // publishes of a burst cost no system call.
  if (wake_pending_.exchange(true)) return;
  const uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;
}

// The eventfd is emptied before the queue is taken. An event posted after the swap therefore
// leaves the fd readable, and the main loop comes back for it instead of missing it.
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
  // While there is no connection a publish is refused here and never queued.
  if (!connected_) return -1;
  int id = 0;
  int rc = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return -1;
  // The packet waits in the library's queue until serve writes it out.
  wake();
  if (mid) *mid = id;
  return 0;
}

int MqttSession::subscribe(const std::string& pattern, int qos, int* mid) {
  // With MQTT 5 the subscription asks the broker to keep the publisher's retain flag, as
  // retain_as_published reports.
  const int rc = version_ == 5 ? mosquitto_subscribe_v5(mosq_, mid, pattern.c_str(), qos,
                                                        MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr)
                               : mosquitto_subscribe(mosq_, mid, pattern.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return -1;
  wake();
  return 0;
}

// A copy taken under failures_lock_, since the network thread counts while other threads read.
ConnectFailures MqttSession::connect_failures() const {
  std::lock_guard<std::mutex> l(failures_lock_);
  return failures_;
}

// failures_logged_ has no lock because only the network thread calls this. Example: three failures
// of one broker for the same reason within a minute log the first and count two; the next line
// logged for that broker says 2 more.
void MqttSession::attempt_failed(const std::string& broker, uint64_t ConnectFailures::*kind,
                                 const std::string& reason) {
  {
    std::lock_guard<std::mutex> l(failures_lock_);
    ++(failures_.*kind);
  }
  const auto now = std::chrono::steady_clock::now();
  Logged& last = failures_logged_[broker];
  // The minute runs from the last logged line, not from the last attempt.
  if (last.reason == reason && now - last.at < std::chrono::minutes(1)) {
    ++last.unlogged;
    return;
  }
  if (last.unlogged > 0)
    log_line("WARN", "broker %s: %s (%llu more failed attempt(s) since the last line)", broker.c_str(),
             reason.c_str(), static_cast<unsigned long long>(last.unlogged));
  else
    log_line("WARN", "broker %s: %s", broker.c_str(), reason.c_str());
  last = Logged{reason, now, 0};
}

// Returns only once the network thread has ended, and clears started_ so that the destructor and a
// second stop do nothing more.
void MqttSession::stop() {
  if (!mosq_ || !started_) return;
  // The packets leave in their order: what was published before goes out
  // before the disconnection. The network thread ends when the connection
  // does, and tries no other broker once it sees the stop.
  mosquitto_disconnect(mosq_);
  {
    std::lock_guard<std::mutex> l(stop_lock_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  wake();
  if (thread_.joinable()) thread_.join();
  started_ = false;
}

// stopping_ stays false, so run reports the ended connection and asks the rotation where to go
// next.
void MqttSession::leave_broker() {
  if (!mosq_ || !started_) return;
  mosquitto_disconnect(mosq_);
  wake();
}

// The event is queued before the eventfd is written, so it is already in the queue when the main
// loop sees the wake.
void MqttSession::post(SessionEvent e) {
  {
    std::lock_guard<std::mutex> l(lock_);
    events_.push_back(std::move(e));
  }
  uint64_t one = 1;
  ssize_t n = write(event_fd_, &one, sizeof one);
  (void)n;
}

// A library callback on the network thread; self is the this that was given to mosquitto_new.
void MqttSession::on_connect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MqttSession*>(self);
  // A refusal is the network thread's to report, when the attempt ends.
  s->connack_ = rc;
  if (rc != 0) return;
  s->connected_ = true;
  // connects_ counts accepted connections only.
  ++s->connects_;
  s->post(SessionEvent{SessionEvent::connected, 0, s->current_, {}});
}


void MqttSession::on_publish(mosquitto*, void* self, int mid) {
  static_cast<MqttSession*>(self)->post(SessionEvent{SessionEvent::published, mid, {}, {}});
}

void MqttSession::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  // One pattern per SUBSCRIBE: its granted QoS or the broker's refusal.
  SessionEvent e{SessionEvent::subscribed, mid, {}, {}};
  // A missing list of grants is posted as 0x80, the same as a refusal.
  e.granted = count > 0 && granted ? granted[0] : 0x80;
  static_cast<MqttSession*>(self)->post(std::move(e));
}

void MqttSession::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  // A null topic becomes empty, and the payload is copied only when there is one.
  SessionEvent e{SessionEvent::message, 0, m->topic ? m->topic : "", {}, m->retain};
  if (m->payload && m->payloadlen > 0)
    e.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  static_cast<MqttSession*>(self)->post(std::move(e));
}

}  // namespace bridge
