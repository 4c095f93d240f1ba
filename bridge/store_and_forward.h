// Store and forward between the stream of changes and the dialects: the
// changes that cannot go out live (no broker, the Sparkplug host offline,
// or history still owed that they would overtake) are kept in the store,
// and sent to each dialect once it is back, oldest first (a forwarder per
// dialect). Failures of the store are logged at once, then at most once a
// minute; the store is synced to the disk a second after a change.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "channel_watch.h"
#include "history_forwarder.h"
#include "history_store.h"

namespace bridge {

class StoreAndForward {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StoreAndForward(const BridgeConfig& c);

  // Opens the store; rows owed to a dialect this configuration leaves out
  // never go.
  void open();
  // Keeps the changes for the dialects in `owed` (HistoryOutlet bits);
  // false when the store did not take them (they then go out live where
  // they can).
  bool keep(const std::vector<ChannelReading>& changes, const std::vector<bool>& status_changed,
            const std::vector<DeviceInfo>& devices, unsigned owed);
  // Whether the dialect's live changes must wait behind its history.
  bool holding(HistoryOutlet outlet) const { return of(outlet).holding(); }
  // Sends kept changes to the dialects given a sender (null: not back), as
  // their windows allow.
  void forward(const HistoryForwarder::Send* json, const HistoryForwarder::Send* sparkplug);
  // The connection is done with `mid`: true when it carried kept changes.
  bool done(int mid);
  bool holds(int mid) const { return json_.holds(mid) || sparkplug_.holds(mid); }
  // The connection is gone: what was in flight is owed again.
  void reset() {
    json_.reset();
    sparkplug_.reset();
  }

  // The next sync to the disk, and its work.
  std::optional<Clock::time_point> next_due() const { return sync_at_; }
  void due(Clock::time_point now);
  // At a stop.
  void sync() { store_.sync(); }

  // The store's figures (failing also while it is not open), forwarded per dialect.
  HistoryFigures figures() const;
  uint64_t forwarded(HistoryOutlet outlet) const { return of(outlet).forwarded(); }

 private:
  // DDATA of at most kMetrics metrics; JSON messages, at most kWindow in flight.
  static constexpr size_t kWindow = 32, kMetrics = 100;
  const HistoryForwarder& of(HistoryOutlet outlet) const { return outlet == kHistoryJson ? json_ : sparkplug_; }
  void trouble(const std::string& what);
  void sync_soon() {
    if (!sync_at_) sync_at_ = Clock::now() + std::chrono::seconds(1);
  }

  const BridgeConfig& c_;
  HistoryStore store_;
  HistoryForwarder json_, sparkplug_;
  std::optional<Clock::time_point> sync_at_;  // the next checkpoint
  Clock::time_point said_{};                  // the last trouble line
  uint64_t unsaid_ = 0;                       // troubles since
  uint64_t dropped_said_ = 0;                 // dropped rows logged
  Clock::time_point dropped_at_{};            // when
};

}  // namespace bridge
