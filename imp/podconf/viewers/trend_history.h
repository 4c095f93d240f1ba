// The samples of the channels a trend shows: per channel, the time (wall
// clock seconds), the value and whether it was valid, for the kept time
// (an hour unless set). An invalid sample breaks the line: the trend draws
// the valid runs. A sample takes kSampleBytes: a second's sample of 1000
// channels kept an hour is about 60 MB.
#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace chanview {

struct TrendSample {
  double t = 0;
  float value = 0;
  bool valid = false;
};
static_assert(sizeof(TrendSample) == 16);

class TrendHistory {
 public:
  static constexpr size_t kSampleBytes = 16;
  explicit TrendHistory(double keep_seconds = 3600) : keep_(keep_seconds) {}
  double keepSeconds() const { return keep_; }
  // Samples older than the new kept time are dropped at the next add.
  void setKeepSeconds(double seconds) { keep_ = seconds; }
  // Samples older than the kept time before `t` are dropped.
  void add(int channel, double t, float value, bool valid);
  // The runs of valid samples with from <= t <= to, oldest first.
  std::vector<std::vector<TrendSample>> segments(int channel, double from, double to) const;
  // Every sample with from <= t <= to.
  std::vector<TrendSample> samples(int channel, double from, double to) const;
  // The sample nearest `t`, when one is at most `within` seconds away.
  std::optional<TrendSample> nearest(int channel, double t, double within) const;
  // The smallest and largest valid value with from <= t <= to; false when
  // there is none.
  bool range(int channel, double from, double to, float* low, float* high) const;
  void clear() { channels_.clear(); }

 private:
  double keep_;
  std::map<int, std::deque<TrendSample>> channels_;
};

// An axis from `low` to `high`, with a margin of 3 % each side, widened to
// round steps: the first and last tick and the step (about five ticks). An
// empty or flat range gets a span around its value.
struct Axis {
  double low = 0, high = 1, step = 0.2;
};
Axis nice_axis(double low, double high);

}  // namespace chanview
