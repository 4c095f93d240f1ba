/*
 * Tracks each subscription pattern of a connection through its SUBSCRIBE, matching
 * acknowledgements to entries by message id. A refusal, whether by the connection or by the
 * broker's reason code, schedules a retry whose delay doubles each time up to 60 s and resets to 1
 * s once granted; retry_due resends whatever next_retry reported as due.
 */
#include "subscriptions.h"

#include <algorithm>
#include <cstdio>

#include "bridge_log.h"
#include "mqtt_session.h"

namespace bridge {

void Subscriptions::subscribe_all(const std::vector<std::string>& patterns) {
  // Each pattern starts from a fresh entry, dropping earlier grants and retry delays.
  subscriptions_.clear();
  for (const std::string& p : patterns) subscriptions_.push_back({p});
  for (Subscription& s : subscriptions_) subscribe(s);
}

void Subscriptions::subscribe(Subscription& s) {
  s.retry_at.reset();
  s.mid = -1;
  if (session_.subscribe(s.pattern, 1, &s.mid) != 0) refused(s, "the connection did not take it");
}

void Subscriptions::refused(Subscription& s, const std::string& why) {
  s.granted = false;
  s.mid = -1;
  log_line("WARN", "the broker refused the subscription to %s (%s): asking again in %d s", s.pattern.c_str(),
           why.c_str(), s.delay_s);
  s.retry_at = Clock::now() + std::chrono::seconds(s.delay_s);
  // Example: starting from 1 s, repeated refusals wait 1, 2, 4, 8, 16, 32, then 60 s each time.
  s.delay_s = std::min(s.delay_s * 2, 60);
}

bool Subscriptions::subscribed(int mid, int granted, std::string* pattern) {
  for (Subscription& s : subscriptions_) {
    if (s.mid != mid) continue;
    // Acknowledgement codes of 0x80 and above are MQTT failures.
    if (granted >= 0x80) {
      char code[32];
      snprintf(code, sizeof code, "reason 0x%02x", granted);
      refused(s, code);
      return false;
    }
    s.mid = -1;
    s.delay_s = 1;
    // True only on the first grant, so the caller acts once per grant; a repeated acknowledgement
    // for an already granted pattern returns false.
    if (s.granted) return false;
    s.granted = true;
    *pattern = s.pattern;
    return true;
  }
  return false;
}

bool Subscriptions::granted(const std::string& pattern) const {
  for (const Subscription& s : subscriptions_)
    if (s.pattern == pattern) return s.granted;
  return false;
}

void Subscriptions::lost() {
  for (Subscription& s : subscriptions_) {
    s.granted = false;
    s.mid = -1;
    s.retry_at.reset();
  }
}

std::optional<Subscriptions::Clock::time_point> Subscriptions::next_retry() const {
  std::optional<Clock::time_point> next;
  for (const Subscription& s : subscriptions_)
    if (s.retry_at && (!next || *s.retry_at < *next)) next = s.retry_at;
  return next;
}

void Subscriptions::retry_due(Clock::time_point now) {
  // subscribe clears retry_at, so each due entry is sent once per call.
  for (Subscription& s : subscriptions_)
    if (s.retry_at && *s.retry_at <= now) subscribe(s);
}

std::vector<std::pair<std::string, bool>> Subscriptions::figures() const {
  std::vector<std::pair<std::string, bool>> out;
  for (const Subscription& s : subscriptions_) out.emplace_back(s.pattern, s.granted);
  return out;
}

}  // namespace bridge
