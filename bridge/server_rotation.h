// Which broker of the list the bridge connects to next, and after how long.
// A failed attempt or a lost connection moves on to the next broker at
// once; when every broker of the list has failed in turn, the bridge waits
// before the next round: the shortest delay first, doubled after each
// round up to the longest. A connection that is made starts afresh.
#pragma once
#include <cstddef>

namespace bridge {

class ServerRotation {
 public:
  ServerRotation(size_t servers, int min_delay_s, int max_delay_s);
  size_t current() const { return current_; }
  // The connection to current() was made.
  void connected();
  // The attempt at current() failed, or its connection was lost: moves to
  // the next broker; the seconds to wait before trying it.
  int failed();

 private:
  size_t servers_, current_ = 0, failed_in_round_ = 0;
  int min_s_, max_s_, delay_s_;
};

}  // namespace bridge
