// What the plant page shows, kept for every browser at once: the newest
// state of each device and channel, the last journal lines, a bounded
// history of each channel for the trends, and the stream of changes.
//
// Every change gets a number and goes out as one Server-Sent Event, held
// in a ring of the newest `event_ring` events, so a browser that lost its
// stream resumes from the event it saw last (Last-Event-ID). An event id is
// "<epoch>-<number>": the epoch is this process's start, so after a restart
// the old numbers are recognised as another process's and the browser gets
// a snapshot instead.
//
// Each stream has a queue of at most `stream_queue` events. A browser that
// does not read its stream fast enough finds its queue full: the stream is
// ended and counted as dropped, its queue freed; the browser reconnects and
// resumes from the ring or takes a snapshot. A slow browser so never makes
// the server hold more than the queue's bound for it.
//
// The main thread writes, the HTTP threads read; one mutex guards it all.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace web {

struct LiveLimits {
  size_t history_points = 3600;  // samples kept per channel
  size_t event_ring = 20000;     // events kept for a resume
  size_t stream_queue = 2000;    // events waiting per stream
  size_t journal_lines = 50;     // journal lines in a snapshot
  size_t max_streams = 64;
};

struct LiveFigures {
  uint64_t events = 0;
  uint64_t streams_opened = 0;
  uint64_t streams_dropped = 0;  // ended because their queue was full
  uint64_t resumes = 0;          // reconnections served from the ring
  uint64_t snapshots = 0;        // reconnections that needed a snapshot
  size_t streams = 0;            // open now
  size_t queued = 0;             // events waiting in all queues
};

class LiveState {
 public:
  LiveState(LiveLimits limits, uint64_t epoch);

  // ---- the main thread ------------------------------------------------------
  // A device's state (JSON object) under its name; `order` sorts the list.
  void device(int order, const std::string& name, const std::string& json);
  // A channel's reading (JSON object) under "<device>/<id>", with its
  // sample for the history: `valid` false leaves a gap.
  void channel(int order, const std::string& key, const std::string& json, int64_t unix_ms, float value,
               bool valid);
  // A journal line (JSON object).
  void journal(const std::string& json);
  // The server's presence (its tables there or not).
  void server(bool running);
  // A comment line on every stream, so that a dead peer is found and
  // nothing between closes an idle connection.
  void heartbeat();

  // ---- the HTTP threads -----------------------------------------------------
  // {"epoch", "last", "server", "devices", "channels", "journal"}.
  std::string snapshot() const;
  // {"channel", "t": [unix ms...], "v": [value or null...]}; "" when the
  // channel is unknown.
  std::string history(const std::string& key) const;

  // A stream. When nothing waits, read_stream calls `suspend`; `wake` is
  // called when a suspended stream got something to send (both under the
  // lock: they must not call back). nullptr when too many are open.
  struct Stream;
  std::shared_ptr<Stream> open_stream(const std::string& last_event_id, std::function<void()> suspend,
                                      std::function<void()> wake);
  void close_stream(const std::shared_ptr<Stream>& s);
  // Copies what waits into buf: the bytes copied, 0 when nothing waits (the
  // stream was suspended), -1 when the stream was dropped, -2 when it was
  // ended by end_streams.
  long read_stream(Stream& s, char* buf, size_t max);

  // Ends every stream (at the server's stop): each is woken to finish.
  void end_streams();
  LiveFigures figures() const;
  uint64_t epoch() const { return epoch_; }

  struct Stream {
    std::deque<std::shared_ptr<const std::string>> queue;
    size_t offset = 0;  // bytes of queue.front() already sent
    bool dropped = false;
    bool ended = false;
    bool idle = false;  // suspended, waiting for `wake`
    std::function<void()> suspend, wake;
  };

 private:
  struct Sample {
    int64_t ms;
    float value;  // NaN: invalid
  };
  struct History {
    std::vector<Sample> ring;
    size_t next = 0;  // where the next sample goes once the ring is full
  };
  struct Entry {
    int order = 0;
    std::string json;
  };
  void publish(const char* type, const std::string& json);
  void push(Stream& s, const std::shared_ptr<const std::string>& frame);
  std::string snapshot_locked() const;
  std::string id_text(uint64_t seq) const;

  const LiveLimits limits_;
  const uint64_t epoch_;
  mutable std::mutex lock_;
  uint64_t seq_ = 0;  // the last event's number
  bool server_running_ = true;
  std::map<std::string, Entry> devices_, channels_;
  std::map<std::string, History> history_;
  std::deque<std::string> journal_;
  std::deque<std::pair<uint64_t, std::shared_ptr<const std::string>>> ring_;
  std::vector<std::shared_ptr<Stream>> streams_;
  LiveFigures figures_;
};

}  // namespace web
