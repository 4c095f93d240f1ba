/*
 * Checks the TimeStamp helpers: the next start on a period grid, alignment of a stamp to a period
 * counted from midnight, millisecond differences, comparison and addition, local-clock conversion,
 * and the file-time conversion with the tick counter.
 */
#include <gtest/gtest.h>

#include "dm/timestamp.h"

namespace {

// Builds a stamp with the reserved field at 0, which the grid results must keep.
TimeStamp at(int32_t s, int16_t ms) { return TimeStamp{s, ms, 0}; }
constexpr int32_t kDay = 86400;

struct NextCase {
  const char* what;
  TimeStamp now, start;
  int64_t period;
  TimeStamp expected;
};

TEST(NextPeriodStart, FollowsTheGrid) {
  const NextCase cases[] = {
      {"period 0 gives now", at(1000, 500), at(0, 0), 0, at(1000, 500)},
      {"between grid points", at(1000, 500), at(1000, 0), 1000, at(1001, 0)},
      {"exactly on the grid gives the next point", at(1001, 0), at(1000, 0), 1000, at(1002, 0)},
      {"sub-second period", at(10, 130), at(0, 0), 50, at(10, 150)},
      {"grid offset in milliseconds", at(10, 0), at(0, 250), 1000, at(10, 250)},
      {"just before midnight with a day period", at(kDay * 20000 - 1, 999), at(0, 0), 86400000,
       at(kDay * 20000, 0)},
      {"large period, far from the start", at(2000000000, 1), at(0, 0), 3600000 * 24 * 7,
       at(2000000000 - 2000000000 % (kDay * 7) + kDay * 7, 0)},
      {"now before the start", at(5, 0), at(10, 0), 3000, at(7, 0)},
  };
  for (const auto& c : cases) {
    // The grid runs both ways from start, and a point equal to now does not count. For example,
    // with start 10 s and a 3 s period, now 5 s gives 7 s; 1001.0 on a 1000 ms grid gives 1002.0.
    TimeStamp r = dm_NextPeriodStart(c.now, c.start, c.period);
    EXPECT_EQ(r.seconds, c.expected.seconds) << c.what;
    EXPECT_EQ(r.milliseconds, c.expected.milliseconds) << c.what;
    EXPECT_EQ(r.reserved, 0) << c.what;
  }
}

TEST(AlignStamp, RoundsSinceMidnightPlusPeriod) {
  const int32_t midnight = kDay * 19000;
  struct {
    const char* what;
    TimeStamp t;
    int64_t period;
    TimeStamp expected;
  } cases[] = {
      {"1 s period", at(midnight + 10, 300), 1000, at(midnight + 11, 0)},
      {"250 ms period", at(midnight + 10, 300), 250, at(midnight + 10, 500)},
      {"hour period rounds to the minute", at(midnight + 125, 0), 3600000, at(midnight + 3720, 0)},
      {"near midnight crosses into the next day", at(midnight + kDay - 1, 900), 1000, at(midnight + kDay, 0)},
      {"period 0 leaves the stamp", at(midnight + 5, 5), 0, at(midnight + 5, 5)},
  };
  for (const auto& c : cases) {
    // The stamp is rounded down to a unit and then the period is added, where the unit is the
    // minute for an hour period. For example, 10.300 with 250 ms gives 10.250 + 0.250 = 10.500,
    // and 125 s with an hour gives 120 + 3600 = 3720 s.
    TimeStamp r = dm_AlignStamp(c.t, c.period);
    EXPECT_EQ(r.seconds, c.expected.seconds) << c.what;
    EXPECT_EQ(r.milliseconds, c.expected.milliseconds) << c.what;
  }
}

TEST(StampArithmetic, DifferencesAndAddition) {
  EXPECT_EQ(dm_StampDiffMs(at(10, 100), at(9, 900)), 200);
  // When the seconds differ only the sign, 1, is returned; when they are equal, the millisecond
  // difference is returned, here 100 - 900 = -800.
  EXPECT_EQ(dm_CompareStamps(at(10, 100), at(9, 900)), 1);  // seconds differ
  EXPECT_EQ(dm_CompareStamps(at(10, 100), at(10, 900)), -800);
  TimeStamp t = dm_StampAddMs(at(10, 900), 250);
  EXPECT_EQ(t.seconds, 11);
  EXPECT_EQ(t.milliseconds, 150);
  // Subtracting borrows a second: 10.100 minus 250 ms gives 9.850.
  t = dm_StampAddMs(at(10, 100), -250);
  EXPECT_EQ(t.seconds, 9);
  EXPECT_EQ(t.milliseconds, 850);
}

TEST(StampClock, NowIsLocalTimeCountedAsUtc) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  TimeStamp s = dm_Now();
  TimeStamp expected = dm_SystemTimeToStamp(local, 0);
  // A difference of up to 2 s allows for a tick of the clock between the two readings.
  EXPECT_LE(std::abs(s.seconds - expected.seconds), 2);
  struct tm back;
  dm_StampToSystemTime(expected, &back);
  EXPECT_EQ(back.tm_hour, local.tm_hour);
  EXPECT_EQ(back.tm_min, local.tm_min);
}

TEST(FileTime, EpochsAndRoundTrip) {
  struct timespec epoch{0, 0};
  EXPECT_EQ(dm_UnixToFileTime(epoch), 116444736000000000ULL);
  struct timespec ts{1700000000, 123456700};
  struct timespec back = dm_FileTimeToUnix(dm_UnixToFileTime(ts));
  EXPECT_EQ(back.tv_sec, ts.tv_sec);
  EXPECT_EQ(back.tv_nsec, ts.tv_nsec);
  uint32_t a = dm_GetTickCount();
  uint32_t b = dm_GetTickCount();
  // Unsigned subtraction gives the right elapsed count even if the counter wraps between the two
  // calls.
  EXPECT_LE(static_cast<uint32_t>(b - a), 1000u);
}

}  // namespace
