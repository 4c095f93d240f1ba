// The record of pass start times: the lateness against the period grid the
// server schedules on, the file written in batches, nothing when
// KSP_PASS_TIMES is not set, and a clear failure for a folder that is not
// there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pass_times.h"
#include "test_env.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kDay = 86400LL * 1000 * kMs;

// The point a pass serves: the server signals at every point from the
// published next scan on, and the scanner publishes only after a command,
// so passes in a row serve successive points. Written out by hand.
TEST(PassDue, SuccessivePassesServeSuccessivePointsFromThePublishedOne) {
  const TimeStamp published{1000000, 200, 0};
  auto at = [&](int64_t ms) { return dm_StampAddMs(published, ms); };
  struct {
    int64_t now_ms;  // the pass's start, from published
    int pending;     // signals taken, this pass's included
    int64_t due_ms;  // from published
  } cases[] = {
      {3, 1, 0},        // the first point, just after it
      {103, 1, 100},    // the next pass, on time: the next point
      {250, 1, 200},    // late by half a period
      {250, 2, 100},    // two signals waiting: the older one's point
      {250, 3, 0},      // three: back to the published point
      {250, 9, 0},      // more than the points since published: never before it
      {-40, 1, 0},       // before the published point: the published point
      {1005, 1, 1000},  // ten periods on
  };
  for (const auto& c : cases) {
    const TimeStamp due = pass_due(published, c.pending, at(c.now_ms), 100);
    EXPECT_EQ(dm_StampDiffMs(due, published), c.due_ms) << "now +" << c.now_ms << " ms, " << c.pending << " waiting";
  }
  // No published time stays none (the recorder then takes the grid from
  // midnight); no period gives the published point.
  const TimeStamp none{};
  EXPECT_EQ(dm_StampDiffMs(pass_due(none, 1, at(500), 100), none), 0);
  EXPECT_EQ(dm_StampDiffMs(pass_due(published, 1, at(500), 0), published), 0);
}

TEST(PassDue, APhasedSignalServesThePointBeforeItsPhase) {
  const TimeStamp published{1000000, 200, 0};
  auto at = [&](int64_t ms) { return dm_StampAddMs(published, ms); };
  // Phase 62 of 100: the signal of point 100 goes out at 162; a pass late
  // by 50 starts at 212, past point 200, and serves point 100.
  for (int64_t start : {162, 170, 212, 261}) {
    const TimeStamp due = pass_due(published, 1, dm_StampAddMs(at(start), -62), 100);
    EXPECT_EQ(dm_StampDiffMs(due, published), 100) << start;
  }
  EXPECT_EQ(dm_StampDiffMs(pass_due(published, 1, dm_StampAddMs(at(212), 0), 100), published), 200)
      << "unphased, the point after";
}

TEST(PassLateness, AgainstTheGridFromMidnight) {
  const int64_t midnight = 20000LL * kDay;  // some day's local midnight
  struct {
    int64_t local_ns;
    int32_t period_ms;
    int32_t late_us;
  } cases[] = {
      {midnight, 100, 0},                               // on the grid
      {midnight + 1234 * kMs + 3500000, 100, 37500},    // 37.5 ms past 1200 ms
      {midnight + 99 * kMs + 999999, 100, 99999},       // just before the next point
      {midnight + 1010 * kMs, 250, 10000},              // grid 0, 250, 500 ... from midnight
      {midnight - 30 * kMs, 1000, 970000},              // the day before, 30 ms to midnight
      {midnight + 61000 * kMs, 90000, 1000000},         // long periods align to the minute
      {-5 * kMs, 100, 95000},                           // before 1970
      {midnight + 7 * kMs, 0, 0},                       // no period: no grid
  };
  for (const auto& c : cases)
    EXPECT_EQ(pass_lateness_us(c.local_ns, c.period_ms), c.late_us) << c.local_ns << " / " << c.period_ms;
}

class PassTimes : public ksptest::Sandbox {
 protected:
  void TearDown() override {
    pass_times_close();
    unsetenv("KSP_PASS_TIMES");
    Sandbox::TearDown();
  }
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().extension() == ".passes") out.push_back(e.path());
    return out;
  }
};

TEST_F(PassTimes, NothingRecordedWhenUnset) {
  unsetenv("KSP_PASS_TIMES");
  EXPECT_EQ(pass_times_open("IMP_1"), 0);
  EXPECT_FALSE(pass_times_on());
  for (int i = 0; i < 300; ++i) pass_times_note(100, TimeStamp{});
  pass_times_close();
  EXPECT_TRUE(files().empty());
}

TEST_F(PassTimes, AFolderThatIsNotThereFailsAndRecordsNothing) {
  setenv("KSP_PASS_TIMES", path("missing").c_str(), 1);
  errno = 0;
  EXPECT_EQ(pass_times_open("IMP_1"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(pass_times_on());
  pass_times_note(100, TimeStamp{});
  EXPECT_TRUE(files().empty());
}

// Passes kept in memory are written together, not one write a pass; the
// file holds every pass once closed.
TEST_F(PassTimes, WrittenInBatches) {
  setenv("KSP_PASS_TIMES", dir_.c_str(), 1);
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  ASSERT_EQ(pass_times_open("IMP_7"), 0);
  ASSERT_TRUE(pass_times_on());
  for (int i = 0; i < 5; ++i) pass_times_note(100, TimeStamp{});
  const auto found = files();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename().string(), "IMP_7." + std::to_string(getpid()) + ".passes");
  timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // A batch is also written once a second has passed: only a quicker run
  // shows that the five are still held.
  if (t1.tv_sec - t0.tv_sec < 1) {
    EXPECT_EQ(std::filesystem::file_size(found[0]), 0u);
  }
  for (int i = 0; i < 300; ++i) pass_times_note(100, TimeStamp{});
  EXPECT_GE(std::filesystem::file_size(found[0]), 128 * sizeof(PassTimeRecord));  // a full batch
  pass_times_close();
  EXPECT_EQ(std::filesystem::file_size(found[0]), 305 * sizeof(PassTimeRecord));
}

// The reader of the files (examples/pass_times.py) finds the grid points
// that got no pass and the one that got two, from what the recorder wrote.
TEST_F(PassTimes, TheReaderCountsSkippedAndDoubledPoints) {
  setenv("KSP_PASS_TIMES", dir_.c_str(), 1);
  ASSERT_EQ(pass_times_open("IMP_3"), 0);
  const TimeStamp first = dm_StampAddMs(dm_AlignStamp(dm_Now(), 100), -1000);
  for (int ms : {0, 100, 100, 400, 500}) pass_times_note(100, dm_StampAddMs(first, ms));
  pass_times_close();
  const std::string command = "python3 " KSP_EXAMPLES_DIR "/pass_times.py --json " + dir_ + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  const auto rows = nlohmann::json::parse(out);
  ASSERT_EQ(rows.size(), 1u) << out;
  EXPECT_EQ(rows[0]["device"], "IMP_3");
  EXPECT_EQ(rows[0]["passes"], 5);
  EXPECT_EQ(rows[0]["points"], 6);  // 0 .. 500
  EXPECT_EQ(rows[0]["skipped"], 2);  // 200, 300
  EXPECT_EQ(rows[0]["doubled"], 1);  // 100
  EXPECT_GE(rows[0]["late_p50_ms"].get<double>(), 500.0);
}

// A device signalled at a phase within its period: its pass starts after
// the phase and still serves the grid point before it, also when phase and
// lateness together pass the next point; its lateness is counted from the
// phase, and the record keeps the grid point.
TEST_F(PassTimes, APhasedPassIsCountedAtItsGridPointAndLateFromItsPhase) {
  setenv("KSP_PASS_TIMES", dir_.c_str(), 1);
  ASSERT_EQ(pass_times_open("IMP_9"), 0);
  constexpr int32_t kPeriod = 100, kPhase = 62;
  const TimeStamp published = dm_StampAddMs(dm_AlignStamp(dm_Now(), kPeriod), -2000);
  const TimeStamp now = dm_Now();
  const int64_t since = dm_StampDiffMs(now, published);
  // The point whose phased signal this pass answers: the latest one at
  // least the phase before now.
  const int64_t point_ms = (since - kPhase) / kPeriod * kPeriod;
  const TimeStamp due = pass_due(published, 1, dm_StampAddMs(now, -kPhase), kPeriod);
  EXPECT_EQ(dm_StampDiffMs(due, published), point_ms);
  pass_times_note(kPeriod, due, kPhase);
  pass_times_close();
  const auto found = files();
  ASSERT_EQ(found.size(), 1u);
  FILE* f = fopen(found[0].c_str(), "rb");
  ASSERT_NE(f, nullptr);
  PassTimeRecord r{};
  ASSERT_EQ(fread(&r, sizeof r, 1, f), 1u);
  fclose(f);
  const int64_t late_us = (since - point_ms - kPhase) * 1000;  // to the millisecond the stamps keep
  EXPECT_NEAR(r.late_us, late_us, 2000);
  EXPECT_LT(r.late_us, kPeriod * 1000);
  EXPECT_EQ((r.start_ns - r.due_ns) / 1000 - r.late_us, kPhase * 1000);
}

}  // namespace
