/*
 * Turns batches of channel changes into history rows tagged with the dialects they are owed to,
 * keeps them in one store, and feeds them back out through two forwarders, one for the JSON topics
 * and one for the Sparkplug node, each reading its own rows from that shared store. keep writes
 * rows and tells the owing forwarders, forward pumps a forwarder only when a sender is given, and
 * done matches an acknowledged message id to the forwarder that sent it. Each successful keep or
 * claimed acknowledgement schedules one sync, which due carries out. trouble throttles every store
 * failure line.
 */
#include "store_and_forward.h"

#include <cstdint>

#include "bridge_log.h"
#include "dm/timestamp.h"

namespace bridge {

// Both forwarders read the same store_, each selecting its own outlet's rows; the numbers passed
// are the limits each forwarder works within.
StoreAndForward::StoreAndForward(const BridgeConfig& c)
    : c_(c),
      store_(c.store_folder, c.store_max_bytes, c.store_max_age_s),
      json_(store_, kHistoryJson, kWindow, kWindow),
      sparkplug_(store_, kHistorySparkplug, 4, kMetrics) {}

void StoreAndForward::open() {
  std::string error, note;
  if (store_.open(&error, &note) != 0) {
    trouble("the history store cannot be used: " + error + " (changes that cannot go out live are lost until it can)");
    return;
  }
  if (!note.empty()) trouble(note);
  std::string ignored;
  // Marking everything up to INT64_MAX as forwarded before look() makes rows owed to a dialect
  // this configuration leaves out count as sent, so the forwarders never see them as a backlog.
  if (c_.no_json) store_.forwarded(kHistoryJson, INT64_MAX, &ignored);
  if (!c_.sparkplug()) store_.forwarded(kHistorySparkplug, INT64_MAX, &ignored);
  json_.look();
  sparkplug_.look();
  if (store_.figures().rows > 0)
    log_line("INFO", "%llu value change(s) wait in %s for the broker",
             static_cast<unsigned long long>(store_.figures().rows), store_.path().c_str());
}

void StoreAndForward::trouble(const std::string& what) {
  const Clock::time_point now = Clock::now();
  // Example: a first failure is logged and sets unsaid_ to 1; two more within the minute raise it
  // to 3 silently; the next one after the minute logs "(2 store failures since the last line)".
  if (unsaid_ > 0 && now - said_ < std::chrono::minutes(1)) {
    ++unsaid_;
    return;
  }
  if (unsaid_ > 1)
    log_line("WARN", "%s (%llu store failures since the last line)", what.c_str(),
             static_cast<unsigned long long>(unsaid_ - 1));
  else
    log_line("WARN", "%s", what.c_str());
  said_ = now;
  unsaid_ = 1;
}

bool StoreAndForward::keep(const std::vector<ChannelReading>& changes, const std::vector<bool>& status_changed,
                           const std::vector<DeviceInfo>& devices, unsigned owed) {
  std::vector<HistoryRow> rows;
  rows.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i)
    rows.push_back(history_row(changes[i], devices[static_cast<size_t>(changes[i].device)].name,
                               i < status_changed.size() && status_changed[i], owed));
  std::string error;
  // Each forwarder is marked before the new rows go in; a mark error is only reported and does not
  // stop the keep.
  for (HistoryForwarder* f : {&json_, &sparkplug_}) {
    f->mark(&error);
    if (!error.empty()) trouble(error);
  }
  const HistoryFigures before = store_.figures();
  if (store_.keep(rows, dm_FileTimeNow(), &error) != 0) {
    trouble("cannot keep " + std::to_string(rows.size()) + " value change(s): " + error);
    return false;
  }
  // A successful keep ends the failure streak, so the next failure is logged at once rather than
  // counted.
  if (before.failing || unsaid_ > 0) {
    if (before.failing) log_line("INFO", "the history store %s takes changes again", store_.path().c_str());
    unsaid_ = 0;
  }
  if (owed & kHistoryJson) json_.kept();
  if (owed & kHistorySparkplug) sparkplug_.kept();
  sync_soon();
  const HistoryFigures& after = store_.figures();
  const uint64_t dropped = after.dropped_size + after.dropped_age;
  // The drop warning is logged only when the dropped count has moved, and at most once a minute.
  if (dropped != dropped_said_ && Clock::now() - dropped_at_ >= std::chrono::minutes(1)) {
    log_line("WARN", "the history store is full: dropped its oldest value changes (%llu for its size, %llu for "
             "their age so far)", static_cast<unsigned long long>(after.dropped_size),
             static_cast<unsigned long long>(after.dropped_age));
    dropped_said_ = dropped;
    dropped_at_ = Clock::now();
  }
  return true;
}

void StoreAndForward::forward(const HistoryForwarder::Send* json, const HistoryForwarder::Send* sparkplug) {
  // The holding state is read before pumping so a line is logged exactly on the pass where a
  // backlog empties.
  const bool json_was = json_.holding(), sparkplug_was = sparkplug_.holding();
  std::string error;
  if (json && json_.holding()) {
    json_.pump(*json, &error);
    if (!error.empty()) trouble(error);
  }
  if (sparkplug && sparkplug_.holding()) {
    sparkplug_.pump(*sparkplug, &error);
    if (!error.empty()) trouble(error);
  }
  if (json_was && !json_.holding())
    log_line("INFO", "the value changes kept for the JSON topics went out (%llu so far)",
             static_cast<unsigned long long>(json_.forwarded()));
  if (sparkplug_was && !sparkplug_.holding())
    log_line("INFO", "the value changes kept for the Sparkplug node went out (%llu so far)",
             static_cast<unsigned long long>(sparkplug_.forwarded()));
}

bool StoreAndForward::done(int mid) {
  std::string error;
  // The JSON forwarder is asked first; when it claims the id, the Sparkplug forwarder is not asked
  // at all.
  const bool ours = json_.done(mid, &error) || sparkplug_.done(mid, &error);
  if (!error.empty()) trouble(error);
  if (ours) sync_soon();
  return ours;
}

void StoreAndForward::due(Clock::time_point now) {
  // sync_at_ is cleared before syncing, so a failed sync is not retried until a later keep or
  // acknowledgement schedules another.
  if (!sync_at_ || *sync_at_ > now) return;
  sync_at_.reset();
  if (!store_.sync()) trouble("cannot sync the history store to the disk");
}

HistoryFigures StoreAndForward::figures() const {
  HistoryFigures f = store_.figures();
  f.failing = f.failing || !store_.is_open();
  return f;
}

}  // namespace bridge
