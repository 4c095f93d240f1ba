// The store of value changes that wait for the broker, on its own: order
// and outlets, the size and age bounds, a writer killed mid-write, a
// damaged database, a full disk; and the forwarder's window over it.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <map>

#include "dm/timestamp.h"
#include "history_forwarder.h"
#include "history_store.h"
#include "killed_writer.h"
#include "small_disk.h"
#include "test_env.h"

namespace {

using bridge::HistoryRow;
using bridge::HistoryStore;
using bridge::kHistoryJson;
using bridge::kHistorySparkplug;

constexpr uint64_t kSecond = 10000000;  // FILETIME ticks

HistoryRow row(int channel, uint64_t time, unsigned outlets = kHistoryJson | kHistorySparkplug) {
  HistoryRow r;
  r.time = time;
  r.outlets = outlets;
  r.device = "IMP_1";
  r.prefix = "AI";
  r.channel = channel;
  r.status = 0x800u | static_cast<uint32_t>(channel);
  r.value = static_cast<float>(channel) * 0.5f;
  r.tag = "TAG" + std::to_string(channel);
  r.units = "degC";
  return r;
}

class History : public ksptest::Sandbox {
 protected:
  std::string folder() const { return root_ + "/BRIDGE"; }
  std::unique_ptr<HistoryStore> open_store(uint64_t max_bytes = 1 << 26, uint64_t max_age_s = 86400,
                                           std::string* note = nullptr) {
    auto s = std::make_unique<HistoryStore>(folder(), max_bytes, max_age_s);
    std::string error, ignored;
    EXPECT_EQ(s->open(&error, note ? note : &ignored), 0) << error;
    return s;
  }
  static std::vector<HistoryRow> all(HistoryStore& s, bridge::HistoryOutlet o) { return s.next(o, 0, 1000000); }
};

TEST_F(History, RowsComeBackInOrderWholeAndGoOnceEveryOutletForwardedThem) {
  auto s = open_store();
  const uint64_t now = dm_FileTimeNow();
  std::vector<HistoryRow> rows;
  for (int i = 1; i <= 10; ++i) rows.push_back(row(i, now + static_cast<uint64_t>(i)));
  rows[2].value = NAN;  // an invalid reading
  rows[3].error_reading = true;
  rows[3].error_code = 7;
  rows[4].digital = true;
  rows[4].high_text = "open";
  rows[5].outlets = kHistorySparkplug;  // JSON was live for this one
  std::string error;
  ASSERT_EQ(s->keep(rows, now, &error), 0) << error;
  const std::vector<HistoryRow> json = all(*s, kHistoryJson);
  ASSERT_EQ(json.size(), 9u);
  for (size_t i = 1; i < json.size(); ++i) EXPECT_LT(json[i - 1].id, json[i].id);
  EXPECT_TRUE(std::isnan(json[2].value));
  EXPECT_TRUE(json[3].error_reading);
  EXPECT_EQ(json[3].error_code, 7);
  EXPECT_FALSE(json[2].error_reading);
  EXPECT_TRUE(json[4].digital);
  EXPECT_EQ(json[4].high_text, "open");
  EXPECT_EQ(json[0].tag, "TAG1");
  EXPECT_EQ(json[0].status, 0x801u);
  EXPECT_FLOAT_EQ(json[1].value, 1.0f);
  EXPECT_EQ(json[8].time, now + 10);
  EXPECT_EQ(s->next(kHistoryJson, json[4].id, 2).front().channel, 7);

  ASSERT_EQ(s->forwarded(kHistoryJson, json.back().id, &error), 0) << error;
  EXPECT_FALSE(s->owes(kHistoryJson));
  EXPECT_TRUE(s->owes(kHistorySparkplug));
  EXPECT_EQ(s->figures().rows, 10u);  // still owed to the node
  ASSERT_EQ(s->forwarded(kHistorySparkplug, json[4].id, &error), 0) << error;
  EXPECT_EQ(s->figures().rows, 5u);
  // Kept across a new opening.
  s.reset();
  s = open_store();
  EXPECT_EQ(s->figures().rows, 5u);
  EXPECT_EQ(all(*s, kHistorySparkplug).front().channel, 6);
}

TEST_F(History, TheSizeBoundDropsTheOldestAndCountsThem) {
  constexpr uint64_t kBound = 96 * 1024;
  auto s = open_store(kBound);
  const uint64_t now = dm_FileTimeNow();
  std::string error;
  int n = 0;
  for (int batch = 0; batch < 60; ++batch) {
    std::vector<HistoryRow> rows;
    for (int i = 0; i < 50; ++i) rows.push_back(row(++n, now));
    ASSERT_EQ(s->keep(rows, now, &error), 0) << error;
    EXPECT_LE(s->figures().bytes, kBound);
  }
  const std::vector<HistoryRow> left = all(*s, kHistoryJson);
  ASSERT_FALSE(left.empty());
  EXPECT_GT(s->figures().dropped_size, 0u);
  EXPECT_EQ(s->figures().dropped_size + left.size(), static_cast<uint64_t>(n));
  // The newest stayed, the oldest went: a run up to the last one.
  EXPECT_EQ(left.back().channel, n);
  EXPECT_EQ(left.front().channel, static_cast<int>(s->figures().dropped_size) + 1);
  EXPECT_EQ(s->figures().dropped_age, 0u);
}

TEST_F(History, TheAgeBoundDropsWhatGrewTooOld) {
  auto s = open_store(1 << 26, 60);
  const uint64_t now = dm_FileTimeNow();
  std::string error;
  ASSERT_EQ(s->keep({row(1, now - 120 * kSecond), row(2, now - 59 * kSecond)}, now, &error), 0) << error;
  EXPECT_EQ(s->figures().dropped_age, 1u);
  const std::vector<HistoryRow> left = all(*s, kHistoryJson);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].channel, 2);
  ASSERT_EQ(s->keep({row(3, now + 2 * kSecond)}, now + 2 * kSecond, &error), 0) << error;
  EXPECT_EQ(s->figures().dropped_age, 2u);
  // Opened again with a shorter bound: what is older goes at once.
  ASSERT_EQ(s->keep({row(4, now - 30 * kSecond)}, now, &error), 0) << error;
  s.reset();
  s = open_store(1 << 26, 20);
  EXPECT_EQ(s->figures().dropped_age, 1u);
  EXPECT_EQ(all(*s, kHistoryJson).size(), 1u);
}

// A writer killed at any point keeps every batch it committed, and each
// batch whole or not at all.
TEST_F(History, AWriterKilledMidWriteKeepsEveryCommittedBatchWhole) {
  constexpr int kBatch = 50;
  uint64_t committed = 0;  // batches the writers said they committed
  int round = 0;
  ksptest::kill_while_writing(
      12,
      [&](int) {
        static HistoryStore* s = nullptr;
        static int batch = 0;
        std::string error, note;
        if (!s) {
          s = new HistoryStore(folder(), 1 << 26, 86400);
          if (s->open(&error, &note) != 0) _exit(3);
        }
        std::vector<HistoryRow> rows;
        ++batch;
        for (int i = 1; i <= kBatch; ++i) rows.push_back(row(i, dm_FileTimeNow()));
        if (s->keep(rows, dm_FileTimeNow(), &error) != 0) _exit(4);
      },
      [&]() -> std::string {
        committed += static_cast<uint64_t>(1 + round++ % 4);
        HistoryStore s(folder(), 1 << 26, 86400);
        std::string error, note;
        if (s.open(&error, &note) != 0) return "cannot open: " + error;
        if (!note.empty()) return "damaged: " + note;
        const std::vector<HistoryRow> rows = s.next(kHistoryJson, 0, 10000000);
        if (rows.size() % kBatch != 0) return "a torn batch: " + std::to_string(rows.size()) + " rows";
        for (size_t i = 0; i < rows.size(); ++i)
          if (rows[i].channel != static_cast<int>(i % kBatch) + 1) return "rows out of order at " + std::to_string(i);
        if (rows.size() < committed * kBatch)
          return "lost committed rows: " + std::to_string(rows.size()) + " < " + std::to_string(committed * kBatch);
        return "";
      });
}

// A file that is not a database, or a damaged one: a clear line, the file
// kept aside, a new store that works.
TEST_F(History, ADamagedDatabaseIsMovedAsideAndStartedAfresh) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
  };
  const std::vector<Case> cases = {
      {"not a database", [](const std::string& p) { ksptest::write_file(p, std::string(8192, 'x')); }},
      {"damaged pages",
       [](const std::string& p) {
         // A real database whose pages after the first were overwritten.
         std::string bytes = ksptest::read_file(p);
         for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
         ksptest::write_file(p, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    {
      auto s = open_store();
      std::vector<HistoryRow> rows;
      for (int i = 1; i <= 500; ++i) rows.push_back(row(i, dm_FileTimeNow()));
      std::string error;
      ASSERT_EQ(s->keep(rows, dm_FileTimeNow(), &error), 0);
      ASSERT_TRUE(s->sync());
    }
    // The log folded into the database, so that the damage is the file's.
    std::filesystem::remove(folder() + "/history.sqlite-wal");
    std::filesystem::remove(folder() + "/history.sqlite-shm");
    c.spoil(folder() + "/history.sqlite");
    const std::string spoiled = ksptest::read_file(folder() + "/history.sqlite");
    std::string note;
    auto s = open_store(1 << 26, 86400, &note);
    ASSERT_TRUE(s->is_open());
    EXPECT_NE(note.find("moved aside as"), std::string::npos) << note;
    std::string aside;
    for (const auto& e : std::filesystem::directory_iterator(folder()))
      if (e.path().filename().string().find("history.sqlite.bad-") == 0 &&
          e.path().filename().string().find('-', 19) == std::string::npos)
        aside = e.path();
    ASSERT_FALSE(aside.empty()) << note;
    EXPECT_EQ(ksptest::read_file(aside), spoiled);
    std::string error;
    EXPECT_EQ(s->keep({row(1, dm_FileTimeNow())}, dm_FileTimeNow(), &error), 0) << error;
    EXPECT_EQ(all(*s, kHistoryJson).size(), 1u);
  }
}

// A full disk: each keep fails with the reason and is counted, nothing
// crashes, and the store takes changes again once there is room.
TEST_F(History, AFullDiskIsReportedAndTheStoreRecovers) {
  ksptest::SmallDisk disk;
  std::string why;
  if (!disk.mount(folder(), 512 * 1024, &why)) GTEST_SKIP() << "cannot mount a small disk: " << why;
  auto s = open_store();
  std::string error;
  ASSERT_EQ(s->keep({row(1, dm_FileTimeNow())}, dm_FileTimeNow(), &error), 0) << error;
  disk.fill();
  int failed = 0;
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<HistoryRow> rows;
    for (int i = 0; i < 100; ++i) rows.push_back(row(i, dm_FileTimeNow()));
    if (s->keep(rows, dm_FileTimeNow(), &error) != 0) {
      ++failed;
      EXPECT_NE(error.find("full"), std::string::npos) << error;
    }
  }
  ASSERT_GT(failed, 0) << "the disk never filled";
  EXPECT_TRUE(s->figures().failing);
  EXPECT_EQ(s->figures().dropped_failed, static_cast<uint64_t>(failed) * 100);
  EXPECT_GE(s->figures().errors, static_cast<uint64_t>(failed));
  disk.free_space();
  ASSERT_EQ(s->keep({row(7, dm_FileTimeNow())}, dm_FileTimeNow(), &error), 0) << error;
  EXPECT_FALSE(s->figures().failing);
  const std::vector<HistoryRow> rows = all(*s, kHistoryJson);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().channel, 1);
  EXPECT_EQ(rows.back().channel, 7);
}

TEST(HistorySettings, SizesAndDurations) {
  struct Size {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  for (const Size& c : std::vector<Size>{{"256M", true, 256ull << 20}, {"64K", true, 64 << 10},
                                         {"1G", true, 1ull << 30}, {"5000", true, 5000}, {"", false, 0},
                                         {"-1M", false, 0}, {"12X", false, 0}, {"M", false, 0}}) {
    uint64_t b = 0;
    EXPECT_EQ(bridge::parse_size_text(c.text, &b), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(b, c.bytes) << c.text;
    }
  }
  struct Age {
    const char* text;
    bool ok;
    uint64_t seconds;
  };
  for (const Age& c : std::vector<Age>{{"1d", true, 86400}, {"12h", true, 43200}, {"30m", true, 1800},
                                        {"90s", true, 90}, {"90", true, 90}, {"1w", false, 0}, {"h", false, 0}}) {
    uint64_t s = 0;
    EXPECT_EQ(bridge::parse_duration_text(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
}

// The forwarder keeps a window of messages in flight, marks rows forwarded
// only up to the oldest still in flight, and ends its holding once all
// went.
TEST_F(History, TheForwarderKeepsItsWindowAndMarksOnlyWhatTheConnectionIsDoneWith) {
  auto s = open_store();
  std::vector<HistoryRow> rows;
  for (int i = 1; i <= 10; ++i) rows.push_back(row(i, dm_FileTimeNow(), kHistoryJson));
  std::string error;
  ASSERT_EQ(s->keep(rows, dm_FileTimeNow(), &error), 0);
  bridge::HistoryForwarder f(*s, kHistoryJson, 3, 4);
  f.look();
  ASSERT_TRUE(f.holding());
  std::vector<int> sent;  // channels in sending order
  std::map<int, int> mids;
  int next_mid = 0;
  const bridge::HistoryForwarder::Send send = [&](const std::vector<HistoryRow>& r, size_t from, size_t* used,
                                                  int* mid) {
    *used = 1;
    *mid = ++next_mid;
    sent.push_back(r[from].channel);
    return 0;
  };
  f.pump(send, &error);
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
  // The second is done before the first: nothing is marked yet; the marks
  // wait for a batch of rows or an empty window.
  EXPECT_TRUE(f.done(2, &error));
  EXPECT_EQ(s->figures().rows, 10u);
  EXPECT_TRUE(f.done(1, &error));
  EXPECT_EQ(s->figures().rows, 10u);
  EXPECT_TRUE(f.done(3, &error));
  EXPECT_EQ(s->figures().rows, 7u);
  EXPECT_FALSE(f.done(99, &error));
  f.pump(send, &error);
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // A lost connection: those in flight are sent again.
  f.reset();
  f.pump(send, &error);
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 4, 5, 6, 4, 5, 6}));
  for (int m = 7; f.holding(); ++m) {
    ASSERT_LT(m, 40);
    f.done(m, &error);
    f.pump(send, &error);
  }
  EXPECT_EQ(sent.back(), 10);
  EXPECT_EQ(s->figures().rows, 0u);
  EXPECT_EQ(f.forwarded(), 10u);  // the first sending of 4, 5, 6 never came back
}

// A backlog acknowledged one message at a time is read in batches that
// fill half the window or more, not a batch for each message: read at
// every acknowledgement, a backlog of one-row messages drained slower than
// a busy plant filled it, and the outlet never went live again.
TEST_F(History, TheForwarderReadsTheStoreOnceForManyAcknowledgements) {
  auto s = open_store();
  constexpr int kRows = 1000;
  std::vector<HistoryRow> rows;
  for (int i = 1; i <= kRows; ++i) rows.push_back(row(i, dm_FileTimeNow(), kHistoryJson));
  std::string error;
  ASSERT_EQ(s->keep(rows, dm_FileTimeNow(), &error), 0);
  bridge::HistoryForwarder f(*s, kHistoryJson, 32, 32);
  f.look();
  std::vector<int> sent;
  std::deque<int> in_flight;
  int next_mid = 0, reads = 0;
  const bridge::HistoryForwarder::Send send = [&](const std::vector<HistoryRow>& r, size_t from, size_t* used,
                                                  int* mid) {
    if (from == 0) ++reads;  // each read of the store hands a new batch from its start
    *used = 1;
    *mid = ++next_mid;
    in_flight.push_back(*mid);
    sent.push_back(r[from].channel);
    return 0;
  };
  f.pump(send, &error);
  while (f.holding()) {
    ASSERT_FALSE(in_flight.empty());
    ASSERT_TRUE(f.done(in_flight.front(), &error));
    in_flight.pop_front();
    f.pump(send, &error);
  }
  ASSERT_EQ(sent.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(sent[static_cast<size_t>(i)], i + 1);
  EXPECT_LE(reads, kRows / 16 + 2);
  EXPECT_EQ(s->figures().rows, 0u);
}

}  // namespace
