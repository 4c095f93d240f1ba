/*
 * Keeps only the newest reading of each channel between takes, in first-arrival order, merging
 * status-change flags and reconfigured devices.
 */
#include "live_hold.h"

#include <utility>

namespace bridge {

void LiveHold::hold(const std::vector<ChannelReading>& changes, const std::vector<bool>& status_changed,
                    const std::set<int>& reconfigured) {
  for (size_t i = 0; i < changes.size(); ++i) {
    const ChannelReading& r = changes[i];
    const bool status = i < status_changed.size() && status_changed[i];
    // try_emplace inserts the next index only for an unseen channel; a known one keeps its first
    // slot, so the order stays by first arrival.
    const auto [at, fresh] = index_.try_emplace(channel_key(r.device, r.prefix, r.channel), held_.readings.size());
    if (fresh) {
      held_.readings.push_back(r);
      held_.status_changed.push_back(status);
      continue;
    }
    held_.readings[at->second] = r;
    held_.status_changed[at->second] = held_.status_changed[at->second] || status;
    ++replaced_;
  }
  held_.reconfigured.insert(reconfigured.begin(), reconfigured.end());
}

LiveHold::Taken LiveHold::take() {
  Taken out;
  std::swap(out, held_);
  index_.clear();
  return out;
}

}  // namespace bridge
