/*
 * Picks the broker by round robin and returns a wait only after a full round of failures, with
 * that wait doubling up to a cap.
 */
#include "server_rotation.h"

#include <algorithm>

namespace bridge {

// At least one server keeps the modulo defined, and the longest delay is never below the shortest.
ServerRotation::ServerRotation(size_t servers, int min_delay_s, int max_delay_s)
    : servers_(std::max<size_t>(servers, 1)),
      min_s_(std::max(min_delay_s, 0)),
      max_s_(std::max(max_delay_s, min_s_)),
      delay_s_(min_s_) {}

void ServerRotation::connected() {
  failed_in_round_ = 0;
  delay_s_ = min_s_;
}

int ServerRotation::failed() {
  current_ = (current_ + 1) % servers_;
  if (++failed_in_round_ < servers_) return 0;
  failed_in_round_ = 0;
  const int wait = delay_s_;
  // Comparing to half the maximum avoids overflowing the doubling. With min 1 and max 30, the
  // waits are 1, 2, 4, 8, 16, 30, 30. A minimum of 0 stays 0.
  delay_s_ = delay_s_ > max_s_ / 2 ? max_s_ : delay_s_ * 2;
  return wait;
}

}  // namespace bridge
