// Millisecond clock and sleeps of the link layer.
#pragma once
#include <time.h>

#include <cstdint>

namespace implink {

inline int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A moment `ms` milliseconds from now on the monotonic clock, kept to the
// nanosecond: reached only once that much time has really passed, and the
// time left is rounded up, so a wait on it never ends early (whole
// milliseconds truncated at both ends could end one nearly 1 ms early).
class Deadline {
 public:
  explicit Deadline(int64_t ms) : at_ns_(now_ns() + ms * 1000000) {}
  bool reached() const { return now_ns() >= at_ns_; }
  // Whole milliseconds left, rounded up; 0 once reached.
  int64_t left_ms() const {
    const int64_t ns = at_ns_ - now_ns();
    return ns <= 0 ? 0 : (ns + 999999) / 1000000;
  }

 private:
  int64_t at_ns_;
};

inline void sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace implink
