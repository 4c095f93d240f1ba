// The message ids of a broker connection that the bridge keeps apart. An
// alarm's acknowledgement moves the journal's kept position; ids wrap at
// 16 bits, so a value message may hold the id of an alarm still waiting
// for its acknowledgement: the first of the two "published" events for
// that id is then the other message's.
#pragma once
#include <map>
#include <set>

namespace bridge {

class MessageIds {
 public:
  // A message that is not an alarm went out with `mid`.
  void sent(int mid) {
    if (alarms_.count(mid)) ++shared_[mid];
  }
  // An alarm went out with `mid`; `also_held`: a message still in the
  // connection holds the same id (its event comes first).
  void alarm_sent(int mid, bool also_held) {
    alarms_.insert(mid);
    if (also_held) ++shared_[mid];
  }
  enum class Done { shared, alarm, other };
  // The connection is done with `mid`: the message that is not an alarm
  // of a shared id, an alarm, or another message.
  Done published(int mid) {
    if (auto shared = shared_.find(mid); shared != shared_.end()) {
      if (--shared->second == 0) shared_.erase(shared);
      return Done::shared;
    }
    return alarms_.erase(mid) ? Done::alarm : Done::other;
  }
  // A new connection, or none: nothing is in flight.
  void reset() {
    alarms_.clear();
    shared_.clear();
  }
  // An id for a journal line passed over: never one of a connection.
  int skipped() { return --skipped_; }

 private:
  std::set<int> alarms_;
  std::map<int, int> shared_;  // alarm ids that other messages took too
  int skipped_ = -1;
};

}  // namespace bridge
