// The live changes of one dialect that wait while the history owed to it
// goes out. They would overtake the history if sent, and a plant that
// changes faster than the store drains would keep the dialect in its
// history for good if they joined the store behind it. So only each
// channel's newest reading waits here, in memory (at most one per
// channel); an older one it replaces is counted. They go out live once the
// history has gone, and into the store, still before any newer change, if
// the dialect goes down first.
#pragma once
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "channel_watch.h"

namespace bridge {

class LiveHold {
 public:
  // Holds `changes`; `status_changed[i]`: whether change i's status word
  // differs from the reading before it (kept when a newer reading
  // replaces it); `reconfigured`: devices whose configuration changed.
  void hold(const std::vector<ChannelReading>& changes, const std::vector<bool>& status_changed,
            const std::set<int>& reconfigured = {});
  bool empty() const { return held_.readings.empty(); }
  size_t size() const { return held_.readings.size(); }
  uint64_t replaced() const { return replaced_; }

  struct Taken {
    std::vector<ChannelReading> readings;  // in the order their channels began to wait
    std::vector<bool> status_changed;
    std::set<int> reconfigured;
  };
  // What waits, leaving nothing.
  Taken take();

 private:
  Taken held_;
  std::unordered_map<uint64_t, size_t> index_;  // channel -> its place in held_.readings
  uint64_t replaced_ = 0;
};

}  // namespace bridge
