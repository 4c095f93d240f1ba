// Sends the changes a HistoryStore holds for one outlet (the JSON topics or
// the Sparkplug node) once it is back, oldest first, a window of messages
// at a time; a row is marked forwarded when the connection is done with
// the message that carried it (acknowledged at QoS 1, written at QoS 0).
// While rows are owed or in flight, the outlet is holding: its live
// changes go to the store behind them, so nothing overtakes the history.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "history_store.h"

namespace bridge {

class HistoryForwarder {
 public:
  // Sends rows[from..] as one message; sets *used to the rows it carries
  // (at least one) and *mid to its message id. 0 sent; 1 the rows cannot
  // go (their device is gone) and count as forwarded; -1 the connection
  // refused it (try later).
  using Send = std::function<int(const std::vector<HistoryRow>& rows, size_t from, size_t* used, int* mid)>;

  HistoryForwarder(HistoryStore& store, HistoryOutlet outlet, size_t window, size_t batch)
      : store_(store), outlet_(outlet), window_(window), batch_(batch) {}

  // Whether live changes must be kept behind the history.
  bool holding() const { return holding_; }
  // A change for this outlet was kept.
  void kept() { holding_ = true; }
  // Looks whether the store owes this outlet rows (at the start).
  void look() { holding_ = store_.owes(outlet_); }
  // Sends while the window has room; the last row forwarded ends the
  // holding. Errors of the store are given back in `error` ("" none).
  void pump(const Send& send, std::string* error);
  // Marks what the connection is done with now, however few rows (before
  // the store applies its bounds, so that delivered rows are not counted
  // as dropped).
  void mark(std::string* error) {
    error->clear();
    settle(error, 1);
  }
  // The connection is done with `mid`: true when it was one of these.
  bool done(int mid, std::string* error);
  bool holds(int mid) const { return in_flight_.count(mid) != 0; }
  // The connection is gone: what was in flight is owed again.
  void reset() {
    in_flight_.clear();
    sent_up_to_ = 0;
  }
  uint64_t forwarded() const { return forwarded_; }

 private:
  struct Message {
    int64_t first = 0, last = 0;
    size_t rows = 0;
  };
  // Marks every row before the oldest in flight forwarded, once they are
  // `at_least` rows: one transaction for many acknowledgements (a bridge
  // killed meanwhile sends those again: at least once).
  void settle(std::string* error, int64_t at_least);
  static constexpr int64_t kSettleRows = 256;
  HistoryStore& store_;
  HistoryOutlet outlet_;
  size_t window_, batch_;
  bool holding_ = false;
  int64_t sent_up_to_ = 0, settled_up_to_ = 0;
  std::map<int, Message> in_flight_;  // by message id
  uint64_t forwarded_ = 0;
};

}  // namespace bridge
