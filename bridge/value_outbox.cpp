/*
 * Sends each message at once while fewer than limit_ message ids are in the connection, and
 * otherwise parks it, one per topic, in order_ (the send order) and waiting_ (its payload and its
 * node in order_).
 */
#include "value_outbox.h"

namespace bridge {

bool ValueOutbox::offer(const std::string& topic, const std::string& payload, const Send& send) {
  // A topic already waiting keeps its place in order_; only its payload is replaced.
  if (auto w = waiting_.find(topic); w != waiting_.end()) {
    w->second.payload = payload;
    ++replaced_;
    return true;
  }
  // Sending only when nothing waits keeps a new topic from overtaking older waiting ones.
  if (mids_.size() < limit_ && waiting_.empty()) {
    int mid = 0;
    if (send(topic, payload, &mid) != 0) return false;
    mids_.insert(mid);
    return true;
  }
  order_.push_back(topic);
  waiting_.emplace(topic, Waiting{payload, std::prev(order_.end())});
  return true;
}

bool ValueOutbox::done(int mid) { return mids_.erase(mid) != 0; }

void ValueOutbox::flush(const Send& send) {
  while (mids_.size() < limit_ && !order_.empty()) {
    const std::string topic = order_.front();
    auto w = waiting_.find(topic);
    int mid = 0;
    if (send(topic, w->second.payload, &mid) != 0) return;
    mids_.insert(mid);
    waiting_.erase(w);
    order_.pop_front();
  }
}

void ValueOutbox::reset() {
  mids_.clear();
  order_.clear();
  waiting_.clear();
}

}  // namespace bridge
