/*
 * Keeps each channel's samples in a deque and answers windowed queries on it: add appends and
 * trims by age, and segments and range both filter through samples. nearest binary-searches the
 * deque, so each channel's samples must be added in non-decreasing time. Queries on a channel
 * never added give empty or false results. nice_axis turns a value span into round tick bounds for
 * the trend's panes.
 */
#include "trend_history.h"

#include <algorithm>
#include <cmath>

namespace chanview {

void TrendHistory::add(int channel, double t, float value, bool valid) {
  std::deque<TrendSample>& s = channels_[channel];
  // A NaN or infinite value is stored as invalid, so it breaks the line as an invalid status does.
  // Trimming is measured from this sample's time: with keep 3600 at t=10000, everything before
  // 6400 is dropped.
  s.push_back({t, value, valid && std::isfinite(value)});
  while (!s.empty() && s.front().t < t - keep_) s.pop_front();
}

std::vector<TrendSample> TrendHistory::samples(int channel, double from, double to) const {
  std::vector<TrendSample> out;
  auto it = channels_.find(channel);
  if (it == channels_.end()) return out;
  for (const TrendSample& s : it->second)
    if (s.t >= from && s.t <= to) out.push_back(s);
  return out;
}

std::vector<std::vector<TrendSample>> TrendHistory::segments(int channel, double from, double to) const {
  std::vector<std::vector<TrendSample>> runs;
  // open says whether the previous kept sample was valid; an invalid one closes the run. For
  // example, valid, invalid, valid, valid gives runs of one and two samples.
  bool open = false;
  for (const TrendSample& s : samples(channel, from, to)) {
    if (!s.valid) {
      open = false;
      continue;
    }
    if (!open) runs.emplace_back();
    runs.back().push_back(s);
    open = true;
  }
  return runs;
}

std::optional<TrendSample> TrendHistory::nearest(int channel, double t, double within) const {
  auto it = channels_.find(channel);
  if (it == channels_.end() || it->second.empty()) return std::nullopt;
  const std::deque<TrendSample>& s = it->second;
  auto at = std::lower_bound(s.begin(), s.end(), t, [](const TrendSample& a, double b) { return a.t < b; });
  const TrendSample* best = nullptr;
  if (at != s.end()) best = &*at;
  // The earlier neighbour wins only when strictly closer. With samples at 10 and 12 and t=11, the
  // tie goes to 12.
  if (at != s.begin() && (!best || t - std::prev(at)->t < best->t - t)) best = &*std::prev(at);
  if (!best || std::fabs(best->t - t) > within) return std::nullopt;
  return *best;
}

bool TrendHistory::range(int channel, double from, double to, float* low, float* high) const {
  bool any = false;
  for (const TrendSample& s : samples(channel, from, to)) {
    if (!s.valid) continue;
    *low = any ? std::min(*low, s.value) : s.value;
    *high = any ? std::max(*high, s.value) : s.value;
    any = true;
  }
  return any;
}

Axis nice_axis(double low, double high) {
  if (!(low <= high)) std::swap(low, high);
  // A flat span is widened by 1 % of its value, or by 1 around zero, so raw is never zero and
  // log10 stays finite.
  if (high - low < 1e-9 * std::max(1.0, std::fabs(high))) {
    const double pad = low == 0 ? 1.0 : std::fabs(low) * 0.01;
    low -= pad;
    high += pad;
  }
  // A little room, so that no line runs along the frame.
  const double margin = (high - low) * 0.03;
  low -= margin;
  high += margin;
  // Example: 0..100 becomes -3..103 after the margin, so raw is 21.2 and magnitude 10. The step is
  // then 25 and the axis -25..125.
  const double raw = (high - low) / 5.0;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double f : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (f * magnitude >= raw) {
      step = f * magnitude;
      break;
    }
  Axis a;
  a.step = step;
  a.low = std::floor(low / step) * step;
  a.high = std::ceil(high / step) * step;
  return a;
}

}  // namespace chanview
