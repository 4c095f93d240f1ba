/*
 * Keeps the page's state and a numbered event stream under one mutex. Each change updates its map,
 * then publish numbers it, builds one shared SSE frame, keeps it in the ring and pushes the same
 * frame onto every open stream's queue. open_stream seeds a queue with a retry line and then
 * either the ring's later events or a snapshot. read_stream drains a queue into the HTTP buffer
 * and suspends a stream that has nothing, and push or end_streams wakes it again. figures_.queued
 * follows the frames held in all queues.
 */
#include "live_state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace web {

namespace {

// A JSON array of the entries in their order, then by key.
template <typename Map>
std::string ordered(const Map& items) {
  // Pointers are sorted, not copies; stable_sort keeps the map's key order among equal orders, so
  // two devices both at order 0 come out by name.
  std::vector<const typename Map::value_type*> list;
  list.reserve(items.size());
  for (const auto& item : items) list.push_back(&item);
  std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->second.order < b->second.order; });
  std::string out = "[";
  for (const auto* item : list) {
    // out is only "[" until the first item, so a comma goes before every later item.
    if (out.size() > 1) out += ',';
    out += item->second.json;
  }
  return out + "]";
}

}  // namespace

LiveState::LiveState(LiveLimits limits, uint64_t epoch) : limits_(limits), epoch_(epoch) {}

// For example epoch 5 and number 42 give "5-42", the form open_stream parses back.
std::string LiveState::id_text(uint64_t seq) const { return std::to_string(epoch_) + "-" + std::to_string(seq); }

void LiveState::push(Stream& s, const std::shared_ptr<const std::string>& frame) {
  // A dropped or ended stream takes nothing more, so its emptied queue adds nothing to queued.
  if (s.dropped || s.ended) return;
  if (s.queue.size() >= limits_.stream_queue) {
    // Too slow: the stream ends, its queue is freed; the browser comes back
    // and resumes from the ring.
    figures_.queued -= s.queue.size();
    // offset is cleared with the queue, since it counted bytes of the old front frame.
    s.queue.clear();
    s.offset = 0;
    s.dropped = true;
    ++figures_.streams_dropped;
  } else {
    s.queue.push_back(frame);
    ++figures_.queued;
  }
  // A stream dropped just now is woken too, so its next read_stream returns -1.
  if (s.idle) {
    s.idle = false;
    s.wake();
  }
}

void LiveState::publish(const char* type, const std::string& json) {
  ++seq_;
  ++figures_.events;
  // One frame is shared by the ring and every queue, so an event is built once however many
  // streams are open.
  auto frame = std::make_shared<const std::string>("id: " + id_text(seq_) + "\nevent: " + type + "\ndata: " + json +
                                                   "\n\n");
  // Only the newest event_ring frames stay, and the oldest kept one bounds how far back a resume
  // reaches.
  ring_.emplace_back(seq_, frame);
  while (ring_.size() > limits_.event_ring) ring_.pop_front();
  // Callers hold lock_, which push needs.
  for (const auto& s : streams_) push(*s, frame);
}

void LiveState::device(int order, const std::string& name, const std::string& json) {
  std::lock_guard<std::mutex> l(lock_);
  devices_[name] = Entry{order, json};
  publish("device", json);
}

void LiveState::channel(int order, const std::string& key, const std::string& json, int64_t unix_ms, float value,
                        bool valid) {
  std::lock_guard<std::mutex> l(lock_);
  channels_[key] = Entry{order, json};
  History& h = history_[key];
  // An invalid or non-finite value is stored as NaN, which history() writes as null, leaving a gap
  // in the trend.
  const Sample sample{unix_ms, valid && std::isfinite(value) ? value : NAN};
  // With history_points 3, samples a, b, c fill the ring; d then overwrites slot 0, giving d, b, c
  // with next 1, read back as b, c, d.
  if (h.ring.size() < limits_.history_points) {
    h.ring.push_back(sample);
  } else if (!h.ring.empty()) {
    h.ring[h.next] = sample;
    h.next = (h.next + 1) % h.ring.size();
  }
  publish("channel", json);
}

void LiveState::journal(const std::string& json) {
  std::lock_guard<std::mutex> l(lock_);
  journal_.push_back(json);
  while (journal_.size() > limits_.journal_lines) journal_.pop_front();
  publish("journal", json);
}

void LiveState::server(bool running) {
  std::lock_guard<std::mutex> l(lock_);
  // Only a change publishes, so repeating the same state sends no event.
  if (running == server_running_) return;
  server_running_ = running;
  publish("server", std::string("{\"running\":") + (running ? "true" : "false") + "}");
}

void LiveState::heartbeat() {
  std::lock_guard<std::mutex> l(lock_);
  static const auto beat = std::make_shared<const std::string>(":\n\n");
  for (const auto& s : streams_)
    if (s->queue.empty()) push(*s, beat);
}

std::string LiveState::snapshot_locked() const {
  // "last" is the current event id, which the browser can later send back to resume after this
  // snapshot.
  std::string out = "{\"epoch\":" + std::to_string(epoch_) + ",\"last\":\"" + id_text(seq_) +
                    "\",\"server\":" + (server_running_ ? "true" : "false") + ",\"devices\":" + ordered(devices_) +
                    ",\"channels\":" + ordered(channels_) + ",\"journal\":[";
  for (size_t i = 0; i < journal_.size(); ++i) out += (i ? "," : "") + journal_[i];
  return out + "]}";
}

std::string LiveState::snapshot() const {
  std::lock_guard<std::mutex> l(lock_);
  return snapshot_locked();
}

std::string LiveState::history(const std::string& key) const {
  std::lock_guard<std::mutex> l(lock_);
  const auto h = history_.find(key);
  if (h == history_.end()) return "";
  std::string t, v;
  const size_t n = h->second.ring.size();
  // Starting at next walks oldest to newest: next is 0 until the ring is full, and after that it
  // is the oldest slot.
  for (size_t k = 0; k < n; ++k) {
    const Sample& s = h->second.ring[(h->second.next + k) % n];
    if (k) {
      t += ',';
      v += ',';
    }
    t += std::to_string(s.ms);
    v += std::isfinite(s.value) ? nlohmann::json(static_cast<double>(s.value)).dump() : "null";
  }
  return "{\"channel\":" + nlohmann::json(key).dump() + ",\"t\":[" + t + "],\"v\":[" + v + "]}";
}

std::shared_ptr<LiveState::Stream> LiveState::open_stream(const std::string& last_event_id,
                                                           std::function<void()> suspend,
                                                           std::function<void()> wake) {
  std::lock_guard<std::mutex> l(lock_);
  // Refused before anything is allocated or counted.
  if (streams_.size() >= limits_.max_streams) return nullptr;
  auto s = std::make_shared<Stream>();
  s->suspend = std::move(suspend);
  s->wake = std::move(wake);
  // "retry" makes the browser come back a second after a lost stream.
  s->queue.push_back(std::make_shared<const std::string>("retry: 1000\n\n"));
  // Resumed from the ring when the id is this process's and nothing after
  // it has left the ring; a snapshot otherwise.
  bool resumed = false;
  const size_t dash = last_event_id.find('-');
  if (dash != std::string::npos) {
    char* end = nullptr;
    const unsigned long long epoch = strtoull(last_event_id.c_str(), &end, 10);
    const unsigned long long seq = strtoull(last_event_id.c_str() + dash + 1, &end, 10);
    // With an empty ring first is seq_ + 1, so only an id equal to seq_ resumes.
    const uint64_t first = ring_.empty() ? seq_ + 1 : ring_.front().first;
    // Every event after seq must still be in the ring: with the ring holding 10 to 20, seq 9
    // resumes from 10, but seq 8 has lost event 9 and gets a snapshot. *end == 0 demands that the
    // number after the dash end the id.
    if (epoch == epoch_ && *end == 0 && seq <= seq_ && seq + 1 >= first) {
      for (const auto& [n, frame] : ring_)
        if (n > seq) s->queue.push_back(frame);
      resumed = true;
      ++figures_.resumes;
    }
  }
  if (!resumed) {
    // The snapshot frame carries the id of seq_, so a later reconnect resumes after it.
    s->queue.push_back(std::make_shared<const std::string>("id: " + id_text(seq_) + "\nevent: snapshot\ndata: " +
                                                           snapshot_locked() + "\n\n"));
    ++figures_.snapshots;
  }
  // The retry line counts among the queued frames.
  figures_.queued += s->queue.size();
  ++figures_.streams_opened;
  streams_.push_back(s);
  return s;
}

void LiveState::close_stream(const std::shared_ptr<Stream>& s) {
  std::lock_guard<std::mutex> l(lock_);
  const auto at = std::find(streams_.begin(), streams_.end(), s);
  if (at == streams_.end()) return;
  // A dropped stream's queue is already empty, so nothing is subtracted twice.
  figures_.queued -= s->queue.size();
  s->queue.clear();
  streams_.erase(at);
}

long LiveState::read_stream(Stream& s, char* buf, size_t max) {
  std::lock_guard<std::mutex> l(lock_);
  if (s.dropped) return -1;
  if (s.ended) return -2;
  size_t n = 0;
  while (!s.queue.empty() && n < max) {
    const std::string& f = *s.queue.front();
    // A frame larger than the room left is sent in parts; offset remembers where the next read
    // continues.
    const size_t take = std::min(max - n, f.size() - s.offset);
    memcpy(buf + n, f.data() + s.offset, take);
    n += take;
    s.offset += take;
    if (s.offset == f.size()) {
      s.queue.pop_front();
      --figures_.queued;
      s.offset = 0;
    }
  }
  // Nothing copied: the stream is marked idle and suspended until push or end_streams wakes it.
  if (n == 0) {
    s.idle = true;
    s.suspend();
  }
  return static_cast<long>(n);
}

void LiveState::end_streams() {
  std::lock_guard<std::mutex> l(lock_);
  for (const auto& s : streams_) {
    // Idle streams are woken so their read returns -2; busy ones see ended at their next read.
    s->ended = true;
    if (s->idle) {
      s->idle = false;
      s->wake();
    }
  }
}

LiveFigures LiveState::figures() const {
  std::lock_guard<std::mutex> l(lock_);
  LiveFigures f = figures_;
  // The open count is taken from streams_ rather than counted separately.
  f.streams = streams_.size();
  return f;
}

}  // namespace web
