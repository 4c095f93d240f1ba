#include "history_forwarder.h"

#include <algorithm>

namespace bridge {

void HistoryForwarder::pump(const Send& send, std::string* error) {
  error->clear();
  while (holding_ && in_flight_.size() < window_) {
    // Read again only once half the window is free: a window refilled at
    // each acknowledgement would read a whole batch for every message it
    // sends, and a backlog of one-row messages would drain slower than a
    // busy plant fills it.
    if (!in_flight_.empty() && window_ - in_flight_.size() < (window_ + 1) / 2) return;
    const std::vector<HistoryRow> rows = store_.next(outlet_, sent_up_to_, batch_);
    if (rows.empty()) {
      // Every row went out; once the last is done, live changes go live.
      if (in_flight_.empty()) holding_ = false;
      return;
    }
    for (size_t from = 0; from < rows.size() && in_flight_.size() < window_;) {
      size_t used = 0;
      int mid = 0;
      const int rc = send(rows, from, &used, &mid);
      if (rc < 0) return;
      used = std::clamp<size_t>(used, 1, rows.size() - from);
      const Message m{rows[from].id, rows[from + used - 1].id, used};
      sent_up_to_ = m.last;
      from += used;
      if (rc == 0) {
        in_flight_[mid] = m;
      } else {
        settle(error, 1);
      }
    }
  }
}

bool HistoryForwarder::done(int mid, std::string* error) {
  error->clear();
  const auto it = in_flight_.find(mid);
  if (it == in_flight_.end()) return false;
  forwarded_ += it->second.rows;
  in_flight_.erase(it);
  settle(error, in_flight_.empty() ? 1 : kSettleRows);
  return true;
}

void HistoryForwarder::settle(std::string* error, int64_t at_least) {
  int64_t up_to = sent_up_to_;
  for (const auto& [mid, m] : in_flight_) up_to = std::min(up_to, m.first - 1);
  if (up_to - settled_up_to_ < at_least) return;
  if (store_.forwarded(outlet_, up_to, error, settled_up_to_) == 0) settled_up_to_ = up_to;
}

}  // namespace bridge
