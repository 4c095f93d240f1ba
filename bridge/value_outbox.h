// The value and state messages on their way to the broker. At most `limit`
// are in the broker connection at once (handed to it and not yet written,
// or at QoS 1 not yet acknowledged); the others wait here, one per topic:
// a newer message for a topic that waits replaces the older one (counted),
// since only a channel's newest reading matters. A broker that stalls
// without closing the connection thus holds the bridge to a bounded
// amount of memory however long the keepalive is.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <unordered_map>

namespace bridge {

class ValueOutbox {
 public:
  // Hands a message to the connection: 0 with its message id, or -1.
  using Send = std::function<int(const std::string& topic, const std::string& payload, int* mid)>;
  explicit ValueOutbox(size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  // A message for `topic`: sent now when the connection has room, else
  // kept until it has. False when the connection refused it.
  bool offer(const std::string& topic, const std::string& payload, const Send& send);
  // The connection is done with message `mid`; true when it was one of the
  // outbox's. The caller then flushes.
  bool done(int mid);
  bool holds(int mid) const { return mids_.count(mid) != 0; }
  // Sends waiting messages, oldest topic first, while there is room.
  void flush(const Send& send);
  // A new connection: nothing is in it, nothing waits (the snapshot that
  // follows a connection publishes every topic again).
  void reset();

  size_t in_connection() const { return mids_.size(); }
  size_t waiting() const { return order_.size(); }
  size_t limit() const { return limit_; }
  uint64_t replaced() const { return replaced_; }

 private:
  struct Waiting {
    std::string payload;
    std::list<std::string>::iterator at;
  };
  size_t limit_;
  std::set<int> mids_;
  std::list<std::string> order_;  // topics in the order they began to wait
  std::unordered_map<std::string, Waiting> waiting_;
  uint64_t replaced_ = 0;
};

}  // namespace bridge
