// The fast judging paths (the quiet test, the block test and the short
// judging of inputs) against the full judging, channel by channel, on
// random plants: random records of every type (disabled, unknown types,
// digital, outputs, inputs with random flags and limits, NaN limits), then
// passes of random readings (mostly each limit and L +- SC exactly and one
// float step either side; NaN, +-inf, failed reads), foreign status bits in the
// published words, resets of the statuses, warning-adjust mode and
// suppressed alarms; one channel, a whole block, many or every channel
// changing at once. Each pass is judged by both from the same state;
// everything a pass leaves behind must be the same.
//
// Reproducible: KSP_JUDGING_SEED picks the seed (a fixed one by default),
// KSP_JUDGING_RUNS the runs per table size; a failure names the seed, the
// run and the pass.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <algorithm>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "dm/alarm_message.h"
#include "dm/alarms.h"
#include "dm/chanrecord.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "scan_pass.h"
#include "scan_pass_world.h"

namespace scantest {
namespace {

constexpr uint64_t kDefaultSeed = 0x5eed2026;
constexpr int kDefaultRuns = 10;
constexpr int kPassesPerRun = 10;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

uint64_t seed() {
  const char* e = getenv("KSP_JUDGING_SEED");
  return e && *e ? strtoull(e, nullptr, 0) : kDefaultSeed;
}
int runs() {
  const char* e = getenv("KSP_JUDGING_RUNS");
  const int n = e && *e ? atoi(e) : kDefaultRuns;
  return n > 0 ? n : kDefaultRuns;
}

// Every datagram that arrives on "xalarms", read on a thread of its own so
// that a pass with more messages than the socket queue holds sends them
// all. collect() returns what arrived up to now: it sends a one-byte mark
// behind the pass's messages and waits until the thread has read it.
class AlarmCollector {
 public:
  AlarmCollector() : fd_(dm_MailslotCreate("xalarms")) {
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~AlarmCollector() {
    if (fd_ < 0) return;
    const char stop = 's';
    if (dm_MailslotWrite("xalarms", &stop, 1) == 1) thread_.join();
    else thread_.detach();
    dm_MailslotClose(fd_, "xalarms");
  }
  AlarmCollector(const AlarmCollector&) = delete;
  AlarmCollector& operator=(const AlarmCollector&) = delete;
  bool ok() const { return fd_ >= 0; }

  std::vector<std::vector<uint8_t>> collect() {
    const char mark = 'm';
    std::unique_lock<std::mutex> l(lock_);
    const int want = marks_ + 1;
    l.unlock();
    EXPECT_EQ(dm_MailslotWrite("xalarms", &mark, 1), 1) << errno;
    l.lock();
    const bool seen = arrived_.wait_for(l, std::chrono::seconds(60), [&] { return marks_ >= want; });
    EXPECT_TRUE(seen) << "the messages of the pass did not arrive";
    std::vector<std::vector<uint8_t>> got;
    got.swap(messages_);
    return got;
  }

 private:
  void run() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      const long n = dm_MailslotRead(fd_, buf.data(), buf.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 1 && buf[0] == 's') return;
      std::lock_guard<std::mutex> l(lock_);
      if (n == 1 && buf[0] == 'm') {
        ++marks_;
        arrived_.notify_all();
      } else {
        messages_.emplace_back(buf.begin(), buf.begin() + n);
      }
    }
  }

  int fd_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable arrived_;
  int marks_ = 0;
  std::vector<std::vector<uint8_t>> messages_;
};

// What one judging left behind.
struct Outcome {
  std::vector<uint32_t> status, last_reported, published_status;
  std::vector<uint8_t> changed, events, records;
  int alarms = 0, unacknowledged = 0;
  std::vector<std::vector<uint8_t>> messages, signals;
};

// Everything a judging reads or changes, to judge twice from one state.
template <typename T>
std::vector<T> copy_of(const T* p, int n) {
  return std::vector<T>(p, p + n);
}

// The first index where two equally long arrays differ, -1 when none.
template <typename T>
int first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<int>(i);
  return a.size() == b.size() ? -1 : static_cast<int>(std::min(a.size(), b.size()));
}

class JudgingDifferential : public World, public ::testing::WithParamInterface<int> {
 protected:
  JudgingDifferential() { channels_ = GetParam(); }

  void SetUp() override {
    World::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    alarms_.reset();  // the collector takes "xalarms"
    collector_.emplace();
    ASSERT_TRUE(collector_->ok());
    head_ = reinterpret_cast<ValueTableData*>(dm_TableData(ai().value_table));
    n_ = ai().count;
    ASSERT_EQ(n_, channels_);
  }
  void TearDown() override {
    collector_.reset();
    World::TearDown();
  }

  TableHeader* events() { return static_cast<TableHeader*>(dm_EventTable("AI")); }

  // One judging under the table's lock inside an alarm batch, then the
  // publication the pass makes.
  Outcome judge(bool fast, int first) {
    KindState& k = ai();
    PassCounters counters;
    uint8_t* changed = acquisition(*s_).changed;
    memset(changed, 0, KIND_COUNT);
    EXPECT_EQ(dm_LockTable(k.value_table), 0);
    EXPECT_EQ(dm_BeginAlarmBatchQueued(head_), 0);
    if (fast)
      judge_channels(*s_, KIND_AI, first, counters);
    else
      for (int i = 0; i < n_; ++i) judge_channel(*s_, KIND_AI, i, first, counters);
    Outcome o;
    o.changed.assign(changed, changed + KIND_COUNT);
    o.status = copy_of(k.status, n_);
    o.last_reported = copy_of(k.last_reported, n_);
    o.published_status = copy_of(k.published_status, n_);
    o.records = copy_of(reinterpret_cast<const uint8_t*>(k.records), n_ * DM_CHAN_RECORD_SIZE);
    memcpy(k.published_status, k.status, 4u * static_cast<size_t>(n_));
    memcpy(k.published_values, k.values, 4u * static_cast<size_t>(n_));
    EXPECT_EQ(dm_EndAlarmBatch(), 0) << errno;
    dm_UnlockTable(k.value_table);
    o.events.assign(dm_TableData(events()), dm_TableData(events()) + events()->data_size);
    o.alarms = counters.alarms;
    o.unacknowledged = counters.unacknowledged;
    o.messages = collector_->collect();
    for (auto m = logger_->next(); !m.empty(); m = logger_->next()) o.signals.push_back(m);
    return o;
  }


  // --- random plants ---------------------------------------------------

  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

  // A limit of the ordered layout (scaled), sometimes out of order or NaN.
  float limit(float ordered, float scale) {
    if (chance(0.02)) return kNaN;
    if (chance(0.1)) return uniform(-150.0f, 150.0f) * scale;
    return ordered * scale;
  }

  // A channel as most of a real plant's are: never configured, or an
  // enabled input with a significant change and the usual limits.
  void make_plain_record(ChanRecord& r) {
    memset(&r, 0, sizeof r);
    if (chance(0.5)) return;
    ChanRecordAnalog& a = r.a;
    a.Type = DM_CHAN_AI;
    a.Flags = DM_AF_ENABLE | DM_AF_SIG_CHANGE_ENABLE | (chance(0.5) ? DM_AF_HIGH_ALARM_ENABLE : 0u);
    // Now and then a significant change of 0: every valid reading, the
    // first one included, is exactly at its limit.
    a.SigChangeValue = chance(0.2) ? 0.0f : 0.5f;
    a.HighAlarmLimit = 100;
    a.HighAlarmDeadband = 95;
  }

  // Any record: every type, random flags and limits.
  void make_record(ChanRecord& r) {
    memset(&r, 0, sizeof r);
    const int what = below(20);
    if (what < 2) return;  // never configured: all zero
    if (what < 5) {        // digital input or output
      ChanRecordDigital& d = r.d;
      d.Type = what == 2 ? DM_CHAN_DO : DM_CHAN_DI;
      d.Flags = static_cast<uint32_t>(below(256)) | (chance(0.8) ? DM_DF_ENABLE : 0u);
      d.AlarmPriority = static_cast<uint8_t>(below(256));
      d.ErrorAlarmPriority = static_cast<uint8_t>(below(256));
      d.AlarmDelay = static_cast<uint16_t>(chance(0.5) ? 0 : below(30));
      d.ErrorAlarmDelay = static_cast<uint16_t>(chance(0.5) ? 0 : below(30));
      return;
    }
    ChanRecordAnalog& a = r.a;
    const uint8_t types[] = {DM_CHAN_CI, DM_CHAN_AO, static_cast<uint8_t>(5 + below(250))};
    a.Type = what < 8 ? types[what - 5] : uint8_t{DM_CHAN_AI};
    a.Flags = static_cast<uint32_t>(below(1 << 15));
    a.Flags = chance(0.75) ? a.Flags | DM_AF_ENABLE : a.Flags & ~DM_AF_ENABLE;
    const float scale = chance(0.3) ? 0.01f : chance(0.3) ? 1000.0f : 1.0f;
    a.HighAlarmLimit = limit(100, scale);
    a.HighAlarmDeadband = limit(95, scale);
    a.HighWarningLimit = limit(90, scale);
    a.HighEventLimit = limit(50, scale);
    a.LowEventLimit = limit(-50, scale);
    a.LowWarningLimit = limit(-90, scale);
    a.LowAlarmDeadband = limit(-95, scale);
    a.LowAlarmLimit = limit(-100, scale);
    const float sig[] = {0.5f, -0.5f, 0.0f, kNaN, kInf, FLT_MIN, 20.0f};
    a.SigChangeValue = sig[below(7)] * (chance(0.5) ? 1.0f : scale);
    a.HighAlarmPriority = static_cast<uint8_t>(below(256));
    a.LowAlarmPriority = static_cast<uint8_t>(below(256));
    a.ErrorAlarmPriority = static_cast<uint8_t>(below(256));
    a.HighAlarmDelay = static_cast<uint16_t>(chance(0.5) ? 0 : below(30));
    a.LowAlarmDelay = static_cast<uint16_t>(chance(0.5) ? 0 : below(30));
    a.ErrorAlarmDelay = static_cast<uint16_t>(chance(0.5) ? 0 : below(30));
  }

  // A reading worth trying on channel i: mostly one at a boundary of its
  // record (a limit, L, L +- SC, the published value), exactly or one float
  // step either side, where a comparison turned the wrong way shows;
  // otherwise a special value or any.
  float reading(int i) {
    const KindState& k = ai();
    const ChanRecordAnalog& a = k.records[i].a;
    float last;
    memcpy(&last, &k.last_reported[i], 4);
    const float boundaries[] = {a.HighAlarmLimit, a.HighAlarmDeadband, a.HighWarningLimit, a.HighEventLimit,
                                a.LowEventLimit,  a.LowWarningLimit,   a.LowAlarmDeadband, a.LowAlarmLimit,
                                last,             last + a.SigChangeValue, last - a.SigChangeValue,
                                k.published_values[i], k.values[i]};
    const float others[] = {0.0f, -0.0f, kNaN, kInf, -kInf, FLT_MAX, uniform(-200.0f, 200.0f), uniform(-2e5f, 2e5f)};
    float v = chance(0.8) ? boundaries[below(static_cast<int>(std::size(boundaries)))]
                          : others[below(static_cast<int>(std::size(others)))];
    const int step = below(3);  // exactly, one step up, one step down
    if (step != 0) v = std::nextafter(v, step == 1 ? kInf : -kInf);
    return v;
  }

  // What a read leaves for channel i: a failed reading (bit 5, the value
  // kept) or a new one (analogue: the value; digital: bit 0, bit 7 clear).
  void read_channel(int i) {
    KindState& k = ai();
    uint32_t& n = k.status[i];
    if (chance(0.12)) {
      n |= DM_ST_INVALID;
      return;
    }
    n &= ~DM_ST_INVALID;
    if (dm_ChanIsDigital(k.records[i])) {
      const bool on = chance(0.5);
      n = (on ? n | DM_ST_SIGCHANGE : n & ~DM_ST_SIGCHANGE) & ~DM_ST_OUTPUT;
      k.values[i] = on ? 1.0f : 0.0f;
    } else {
      k.values[i] = reading(i);
    }
  }

  // Another process's bits in a published word: the carried ones, and
  // now and then bits nobody of the pass owns.
  void foreign_bits(int i) {
    uint32_t bits = SCAN_CARRIED_BITS & static_cast<uint32_t>(rng_());
    if (chance(0.2)) bits |= static_cast<uint32_t>(rng_()) & ~0x1FFFu;
    uint32_t& p = ai().published_status[i];
    p = chance(0.5) ? p | bits : p & ~bits;
  }

  // Any channel, or as often one at the edge of a block (its first or its
  // last, or the table's last), where an off-by-one shows.
  int some_channel() {
    if (chance(0.5)) return below(n_);
    const int block = below((n_ + 63) / 64) * 64;
    const int edges[] = {block, std::min(block + 63, n_ - 1), n_ - 1};
    return edges[below(3)];
  }

  // The readings and outside changes before one pass.
  void prepare_pass() {
    if (chance(0.03)) reset_channel_states(*s_, 0);
    const int shape = below(10);
    if (shape < 2) {
      // a quiet pass: the same readings again
    } else if (shape < 5) {
      for (int c = 1 + below(3); c > 0; --c) read_channel(some_channel());
    } else if (shape < 7) {
      const int block = below((n_ + 63) / 64) * 64;
      for (int i = block; i < block + 64 && i < n_; ++i) read_channel(i);
    } else if (shape < 9) {
      const double p = uniform(0.0f, 1.0f);
      for (int i = 0; i < n_; ++i)
        if (chance(p)) read_channel(i);
    } else {
      for (int i = 0; i < n_; ++i) read_channel(i);
    }
    if (chance(0.25))
      for (int c = 1 + below(4); c > 0; --c) foreign_bits(some_channel());
  }

  // One run: a random plant, a first pass, then passes of random readings,
  // each judged by both from the same state. false after a difference.
  bool run(uint64_t run_seed, const std::string& where) {
    rng_.seed(run_seed);
    KindState& k = ai();
    // Blocks of plain channels among the random ones: a block test that
    // misses a channel shows only where the rest of its block is quiet.
    for (int block = 0; block < n_; block += 64) {
      const double wild[] = {0.0, 0.0, 0.02, 0.3, 1.0};
      const double p = wild[below(5)];
      for (int i = block; i < block + 64 && i < n_; ++i) {
        if (chance(p)) make_record(k.records[i]);
        else make_plain_record(k.records[i]);
      }
    }
    s_->suppress_alarms = chance(0.2) ? 1 : 0;
    s_->warning_adjustment_set = chance(0.25) ? 1 : 0;
    s_->warning_adjustment = below(601) - 300;
    // Every channel is recorded by the logger, or a random half of them.
    const size_t bitmap = static_cast<size_t>(n_) / 8;
    uint8_t* maps = dm_TableData(events());
    memset(maps, 0, events()->data_size);
    for (size_t b = 0; b < 2 * bitmap; ++b) maps[b] = chance(0.5) ? 0xFF : static_cast<uint8_t>(rng_());
    // As a load leaves them: every status not valid, every L unknown; then
    // the first readings.
    for (int i = 0; i < n_; ++i) {
      k.published_status[i] = 0;
      k.values[i] = k.published_values[i] = 0.0f;
      k.last_reported[i] = LAST_REPORTED_NONE;
    }
    reset_channel_states(*s_, 0);
    load_alarm_work(k);
    for (int i = 0; i < n_; ++i) read_channel(i);
    for (int pass = 0; pass < kPassesPerRun; ++pass) {
      const int first = pass == 0 || chance(0.04) ? 1 : 0;
      if (pass > 0) prepare_pass();
      const JudgingState start = save_judging(true);
      const Outcome full = judge(false, first);
      restore_judging(start);
      const Outcome fast = judge(true, first);  // the next pass goes on from here
      std::ostringstream at;
      at << where << " pass " << pass << (first ? " (first)" : "") << (s_->suppress_alarms ? ", suppressed" : "")
         << (s_->warning_adjustment_set ? ", warning-adjust mode" : "");
      if (!same(full, fast, start, at.str())) return false;
    }
    s_->suppress_alarms = 0;
    s_->warning_adjustment_set = 0;
    return true;
  }

  // Compares two outcomes; names the first channel that differs with what
  // it was before the pass.
  bool same(const Outcome& full, const Outcome& fast, const JudgingState& before, const std::string& at) {
    auto channel = [&](int i) {
      std::ostringstream o;
      const ChanRecordAnalog& a = ai().records[i].a;
      float last;
      memcpy(&last, &before.last_reported[static_cast<size_t>(i)], 4);
      o << " channel " << i << " (type " << int{a.Type} << ", flags 0x" << std::hex << a.Flags << ", status 0x"
        << before.status[static_cast<size_t>(i)] << ", published 0x" << before.published_status[static_cast<size_t>(i)]
        << std::dec << ", value " << before.values[static_cast<size_t>(i)] << ", published value "
        << before.published_values[static_cast<size_t>(i)] << ", L " << last << ")";
      return o.str();
    };
    bool ok = true;
    auto check = [&](const char* what, int diff) {
      if (diff < 0) return;
      ADD_FAILURE() << at << ": " << what << " differ at" << channel(diff);
      ok = false;
    };
    check("status words", first_difference(full.status, fast.status));
    check("last reported values", first_difference(full.last_reported, fast.last_reported));
    check("published words as carried", first_difference(full.published_status, fast.published_status));
    const int record_diff = first_difference(full.records, fast.records);
    check("records", record_diff < 0 ? -1 : record_diff / DM_CHAN_RECORD_SIZE);
    const int event_diff = first_difference(full.events, fast.events);
    if (event_diff >= 0) {
      ADD_FAILURE() << at << ": event table differs at byte " << event_diff;
      ok = false;
    }
    EXPECT_EQ(full.changed, fast.changed) << at << ": change marks";
    EXPECT_EQ(full.alarms, fast.alarms) << at << ": alarm count";
    EXPECT_EQ(full.unacknowledged, fast.unacknowledged) << at << ": unacknowledged count";
    if (full.messages != fast.messages) {
      size_t m = 0;
      while (m < full.messages.size() && m < fast.messages.size() && full.messages[m] == fast.messages[m]) ++m;
      ADD_FAILURE() << at << ": alarm messages differ from message " << m << " on (" << full.messages.size()
                    << " sent by the full judging, " << fast.messages.size() << " by the fast paths)";
    }
    EXPECT_EQ(full.signals, fast.signals) << at << ": logger signals";
    return ok && full.changed == fast.changed && full.alarms == fast.alarms &&
           full.unacknowledged == fast.unacknowledged && full.messages == fast.messages &&
           full.signals == fast.signals;
  }

  std::optional<AlarmCollector> collector_;
  ValueTableData* head_ = nullptr;
  int n_ = 0;
  std::mt19937_64 rng_;
};

TEST_P(JudgingDifferential, FastPathsJudgeAsTheFullJudging) {
  const uint64_t base = seed();
  const int count = runs();
  for (int r = 0; r < count; ++r) {
    std::ostringstream where;
    where << "KSP_JUDGING_SEED=" << base << ", " << n_ << " channels, run " << r;
    SCOPED_TRACE(where.str());
    // Each run from its own seed, so a failing run repeats alone.
    if (!run(base * 1000003u + static_cast<uint64_t>(r) * 7919u + static_cast<uint64_t>(n_), where.str())) return;
  }
}

// 1 channel; less than a block; a full block and one more; a partial last
// block whose channels are not all in the loggers' bitmaps; a plant's 1000.
INSTANTIATE_TEST_SUITE_P(Sizes, JudgingDifferential, ::testing::Values(1, 7, 64, 65, 133, 1000),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param); });

}  // namespace
}  // namespace scantest
