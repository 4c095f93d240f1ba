// A client of a broker for the bridge's benchmarks: counts the messages
// under a topic filter and lets the benchmark await a count (no polling),
// keeps the size of the last message; and a free loopback port.
#pragma once
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A client of the broker that counts the messages under a topic filter.
class Counter {
 public:
  Counter(int port, const std::string& filter) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* c = static_cast<Counter*>(self);
      std::lock_guard<std::mutex> l(c->lock_);
      ++c->count_;
      c->last_size_ = static_cast<size_t>(m->payloadlen);
      c->changed_.notify_all();
    });
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int) {
      mosquitto_subscribe(m, nullptr, static_cast<Counter*>(self)->filter_.c_str(), 0);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<Counter*>(self);
      std::lock_guard<std::mutex> l(c->lock_);
      c->subscribed_ = true;
      c->changed_.notify_all();
    });
    filter_ = filter;
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  ~Counter() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  uint64_t count() {
    std::lock_guard<std::mutex> l(lock_);
    return count_;
  }
  size_t last_size() {
    std::lock_guard<std::mutex> l(lock_);
    return last_size_;
  }
  // Waits until `n` messages have come in all; false after 10 s.
  bool wait_count(uint64_t n) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::seconds(10), [&] { return count_ >= n; });
  }
  bool wait_subscribed() {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::seconds(10), [&] { return subscribed_; });
  }
  mosquitto* mosq() { return mosq_; }

 private:
  mosquitto* mosq_;
  std::string filter_;
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
  size_t last_size_ = 0;
  bool subscribed_ = false;
};

}  // namespace
