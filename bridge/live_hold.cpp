#include "live_hold.h"

#include <utility>

namespace bridge {

uint64_t LiveHold::key(const ChannelReading& r) {
  const auto p0 = static_cast<unsigned char>(r.prefix.size() > 0 ? r.prefix[0] : 0);
  const auto p1 = static_cast<unsigned char>(r.prefix.size() > 1 ? r.prefix[1] : 0);
  return (static_cast<uint64_t>(static_cast<uint32_t>(r.device)) << 40) | (static_cast<uint64_t>(p0) << 32) |
         (static_cast<uint64_t>(p1) << 24) | (static_cast<uint64_t>(r.channel) & 0xFFFFFF);
}

void LiveHold::hold(const std::vector<ChannelReading>& changes, const std::vector<bool>& status_changed,
                    const std::set<int>& reconfigured) {
  for (size_t i = 0; i < changes.size(); ++i) {
    const bool status = i < status_changed.size() && status_changed[i];
    const auto [at, fresh] = index_.try_emplace(key(changes[i]), held_.readings.size());
    if (fresh) {
      held_.readings.push_back(changes[i]);
      held_.status_changed.push_back(status);
      continue;
    }
    held_.readings[at->second] = changes[i];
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
