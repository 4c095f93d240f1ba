// The samples of the channels a trend shows: per channel, the time (wall
// clock seconds), the value and whether it was valid, for the last hour.
// An invalid sample breaks the line: the trend draws the valid runs.
#pragma once
#include <deque>
#include <map>
#include <vector>

namespace chanview {

struct TrendSample {
  double t = 0;
  float value = 0;
  bool valid = false;
};

class TrendHistory {
 public:
  explicit TrendHistory(double keep_seconds = 3600) : keep_(keep_seconds) {}
  // Samples older than the kept time before `t` are dropped.
  void add(int channel, double t, float value, bool valid);
  // The runs of valid samples with from <= t <= to, oldest first.
  std::vector<std::vector<TrendSample>> segments(int channel, double from, double to) const;
  // Every sample with from <= t <= to.
  std::vector<TrendSample> samples(int channel, double from, double to) const;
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
