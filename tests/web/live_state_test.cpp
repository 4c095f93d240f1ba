// The page's live state: streams resume from the ring or take a snapshot,
// a slow stream is dropped and its memory freed, histories are bounded.
#include "live_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using web::LiveLimits;
using web::LiveState;

// Limits kept tiny so each bound is reached with a few events: four history samples per channel,
// an eight-event ring, a sixteen-entry stream queue, three journal lines and two open streams.
LiveLimits small_limits() {
  LiveLimits l;
  l.history_points = 4;
  l.event_ring = 8;
  l.stream_queue = 16;
  l.journal_lines = 3;
  l.max_streams = 2;
  return l;
}

// Counts calls of the suspend and wake callbacks handed to open_stream, so a test can check how
// often a stream was parked and woken.
struct Counted {
  int suspends = 0, wakes = 0;
};

// The callbacks hold `c` by pointer, so the Counted must outlive every call the stream can make to
// them.
std::shared_ptr<LiveState::Stream> open(LiveState& live, const std::string& last, Counted* c) {
  return live.open_stream(last, [c] { ++c->suspends; }, [c] { ++c->wakes; });
}

// Everything waiting on the stream, as text.
std::string drain(LiveState& live, LiveState::Stream& s) {
  // Reads 64 bytes at a time until read_stream returns 0 or less; the tests use -1 for a dropped
  // stream and -2 for an ended one, and both stop the loop.
  std::string out;
  char buf[64];
  long n;
  while ((n = live.read_stream(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The search restarts one character after each hit, so overlapping occurrences are counted too.
int count(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Publishes one valid sample on IMP_1/AI1 with data {"n":n}, time 1000+n and value n; each call
// takes the next event id.
void value(LiveState& live, int n) {
  live.channel(0, "IMP_1/AI1", "{\"n\":" + std::to_string(n) + "}", 1000 + n, static_cast<float>(n), true);
}

TEST(LiveState, FirstStreamStartsWithASnapshotThenTheChanges) {
  LiveState live(small_limits(), 77);
  live.device(0, "IMP_1", "{\"device\":\"IMP_1\"}");
  value(live, 1);
  Counted c;
  auto s = open(live, "", &c);
  const std::string first = drain(live, *s);
  EXPECT_EQ(count(first, "event: snapshot"), 1) << first;
  EXPECT_NE(first.find("\"devices\":[{\"device\":\"IMP_1\"}]"), std::string::npos) << first;
  // The device was event 1 and value(live, 1) event 2, so the snapshot carries the id of the
  // newest event, prefixed by the epoch 77.
  EXPECT_NE(first.find("id: 77-2\n"), std::string::npos) << first;
  // Nothing waits: the stream was suspended, and the next change wakes it once.
  EXPECT_EQ(c.suspends, 1);
  value(live, 2);
  value(live, 3);
  // Two changes but one wake: only a suspended stream is woken, and the first change already woke
  // it.
  EXPECT_EQ(c.wakes, 1);
  const std::string next = drain(live, *s);
  EXPECT_NE(next.find("id: 77-3\nevent: channel\ndata: {\"n\":2}\n\n"), std::string::npos) << next;
  EXPECT_NE(next.find("id: 77-4\n"), std::string::npos) << next;
}

TEST(LiveState, ReconnectResumesFromTheRingOrTakesASnapshot) {
  struct Case {
    const char* name;
    std::string last;
    bool resumed;
  };
  LiveState live(small_limits(), 77);
  for (int n = 1; n <= 10; ++n) value(live, n);  // the ring keeps 3..10
  const Case cases[] = {
      {"the last event seen", "77-10", true},
      {"an event still in the ring", "77-6", true},
      {"the one before the ring's first", "77-2", true},
      {"an event that left the ring", "77-1", false},
      {"another process's event", "55-9", false},
      {"an event not yet made", "77-11", false},
      {"not an id", "x", false},
  };
  // "77-2" still resumes because the ring holds 3..10, so nothing after event 2 is lost; only ids
  // the ring cannot continue from get a snapshot.
  for (const Case& k : cases) {
    Counted c;
    auto s = open(live, k.last, &c);
    ASSERT_TRUE(s) << k.name;
    const std::string text = drain(live, *s);
    EXPECT_EQ(count(text, "event: snapshot"), k.resumed ? 0 : 1) << k.name << ": " << text;
    if (k.resumed) {
      // substr(3) drops the "77-" prefix; for "77-6" the stream must carry events 7..10, four
      // channel events.
      const int after = std::stoi(k.last.substr(3));
      EXPECT_EQ(count(text, "event: channel"), 10 - after) << k.name << ": " << text;
    }
    live.close_stream(s);
  }
  EXPECT_EQ(live.figures().resumes, 3u);
  EXPECT_EQ(live.figures().snapshots, 4u);
}

// The slow stream is never read, so 100 events overflow its queue and it is dropped; the quick one
// is drained after every event and stays.
TEST(LiveState, ASlowStreamIsDroppedAndItsQueueFreed) {
  LiveState live(small_limits(), 1);
  Counted slow_c, quick_c;
  auto slow = open(live, "", &slow_c);
  auto quick = open(live, "", &quick_c);
  drain(live, *quick);
  for (int n = 0; n < 100; ++n) {
    value(live, n);
    drain(live, *quick);
  }
  char buf[64];
  EXPECT_EQ(live.read_stream(*slow, buf, sizeof buf), -1);
  EXPECT_GT(live.read_stream(*quick, buf, sizeof buf), -1);
  const web::LiveFigures f = live.figures();
  EXPECT_EQ(f.streams_dropped, 1u);
  EXPECT_EQ(f.queued, 0u);  // the dropped queue held nothing any more
  live.close_stream(slow);
  live.close_stream(quick);
  EXPECT_EQ(live.figures().streams, 0u);
}

// With max_streams at 2 a third open returns null, and closing one frees its place.
TEST(LiveState, StreamsBeyondTheLimitAreRefused) {
  LiveState live(small_limits(), 1);
  Counted c;
  auto a = open(live, "", &c), b = open(live, "", &c);
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(open(live, "", &c));
  live.close_stream(a);
  EXPECT_TRUE(open(live, "", &c));
}

// Six samples into a four-sample history keep times 1003..1006; the invalid fifth sample appears
// as null, and a channel never seen yields "".
TEST(LiveState, HistoryKeepsTheNewestSamplesInOrderWithGapsForInvalidOnes) {
  LiveState live(small_limits(), 1);
  EXPECT_EQ(live.history("IMP_1/AI1"), "");
  for (int n = 1; n <= 6; ++n) live.channel(0, "IMP_1/AI1", "{}", 1000 + n, n * 0.5f, n != 5);
  EXPECT_EQ(live.history("IMP_1/AI1"), "{\"channel\":\"IMP_1/AI1\",\"t\":[1003,1004,1005,1006],\"v\":[1.5,2.0,null,3.0]}");
}

// Five journal lines with journal_lines at 3 leave only the last three in the snapshot.
TEST(LiveState, SnapshotHoldsTheLastJournalLinesAndTheServersPresence) {
  LiveState live(small_limits(), 1);
  for (int n = 1; n <= 5; ++n) live.journal("{\"j\":" + std::to_string(n) + "}");
  live.server(false);
  const std::string s = live.snapshot();
  EXPECT_NE(s.find("\"journal\":[{\"j\":3},{\"j\":4},{\"j\":5}]"), std::string::npos) << s;
  EXPECT_NE(s.find("\"server\":false"), std::string::npos) << s;
}

// end_streams wakes the parked stream, whose read then returns -2 (ended) rather than -1, and it
// is not counted as dropped.
TEST(LiveState, EndStreamsWakesASuspendedStreamToFinish) {
  LiveState live(small_limits(), 1);
  Counted c;
  auto s = open(live, "", &c);
  drain(live, *s);
  live.end_streams();
  EXPECT_EQ(c.wakes, 1);
  char buf[8];
  EXPECT_EQ(live.read_stream(*s, buf, sizeof buf), -2);
  EXPECT_EQ(live.figures().streams_dropped, 0u);
}

}  // namespace
