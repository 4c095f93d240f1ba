// The subscriptions of a broker connection, each checked against the QoS
// the broker granted: a refused one is asked for again after a delay that
// doubles from 1 s to 60 s.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridge {

class MqttSession;

class Subscriptions {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Subscriptions(MqttSession& session) : session_(session) {}

  // At each connection: asks for every pattern anew.
  void subscribe_all(const std::vector<std::string>& patterns);
  // The broker's answer to SUBSCRIBE `mid`. True when it granted a
  // subscription that was not granted before.
  bool subscribed(int mid, int granted, std::string* pattern);
  bool granted(const std::string& pattern) const;
  // The connection is gone: nothing is granted, nothing is asked for.
  void lost();
  // The earliest time a refused subscription is asked for again.
  std::optional<Clock::time_point> next_retry() const;
  void retry_due(Clock::time_point now);
  // Every pattern and whether the broker granted it, for the metrics.
  std::vector<std::pair<std::string, bool>> figures() const;

 private:
  struct Subscription {
    std::string pattern;
    int mid = -1;
    bool granted = false;
    int delay_s = 1;
    std::optional<Clock::time_point> retry_at;
  };
  void subscribe(Subscription& s);
  void refused(Subscription& s, const std::string& why);

  MqttSession& session_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace bridge
