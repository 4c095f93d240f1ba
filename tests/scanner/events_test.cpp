// Digital event capture: the records of an event buffer as log lines, the
// hourly log files, and a 35952A on the simulated card whose buffer ends up
// in the log while acquisition goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "debug_output.h"
#include "dm/driver_error.h"
#include "event_capture.h"
#include "imp/module_type.h"
#include "imp_fixture.h"
#include "small_disk.h"

namespace {

using ksptest::read_file;

TEST(EventRecords, EachKindBecomesItsLine) {
  struct {
    const char* what;
    uint8_t record[4];
    int produced;
    const char* line;
  } cases[] = {
      {"event before any bookmark", {0x83, 0x05, 0x10, 0x00}, 1,
       "S-Net 7 Imp 03  Chnl03  HI to LO Event Tagged  00/00  00:00:05.100\r\n"},
      {"bookmark", {0x12, 0x25, 0x13, 0x07}, 1,
       "S-Net 7 Imp 03  ******  Bookmark Event Tagged  12/25  13:07:00.000\r\n"},
      {"low to high", {0xA3, 0x42, 0x58, 0x70}, 1,
       "S-Net 7 Imp 03  Chnl03  LO to HI Event Tagged  12/25  13:07:42.587\r\n"},
      {"high to low on channel 31", {0x9F, 0x59, 0x99, 0x9F}, 1,
       "S-Net 7 Imp 03  Chnl31  HI to LO Event Tagged  12/25  13:07:59.999\r\n"},
      {"lost events", {0xC0, 0x00, 0x01, 0x02}, 1, "S-Net 7 Imp 03  LOST Event Count   258\r\n"},
      {"type 1", {0x40, 0x11, 0x22, 0x33}, 0, ""},
      {"bookmark of September", {0x09, 0x01, 0x00, 0x59}, 1,
       "S-Net 7 Imp 03  ******  Bookmark Event Tagged  09/01  00:59:00.000\r\n"},
  };
  EventBookmark bookmark{};
  for (const auto& c : cases) {
    char line[128] = "";
    EXPECT_EQ(format_event_record(c.record, 7, 3, bookmark, line, sizeof line), c.produced) << c.what;
    if (c.produced) {
      EXPECT_STREQ(line, c.line) << c.what;
    }
  }
}

time_t g_now = 0;
time_t test_clock() { return g_now; }

class EventLog : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_event_log_clock(test_clock);
  }
  void TearDown() override {
    discard_event_log_queue();
    close_event_log();
    set_event_log_clock(nullptr);
    Sandbox::TearDown();
  }
  std::string file(const std::string& day, const std::string& hour) {
    return root_ + "/LOGGED_IMP_EVENTS/" + day + "/rtme" + hour + "00.log";
  }
};

// Lines of the file without its first (header) line.
std::string body(const std::string& text) {
  size_t at = text.find("\r\n");
  return at == std::string::npos ? "" : text.substr(at + 2);
}

TEST_F(EventLog, OneFilePerHourKeptOpenToTheEndOfTheCycle) {
  g_now = 1798761599;  // 2026-12-31 23:59:59 UTC
  ASSERT_EQ(write_event_log("first\r\n"), 0) << errno;
  g_now += 2;  // into the new year: the open file takes the line
  ASSERT_EQ(write_event_log("second\r\n"), 0) << errno;
  close_event_log();
  ASSERT_EQ(write_event_log("third\r\n"), 0) << errno;
  close_event_log();

  const std::string old_hour = read_file(file("261231", "23"));
  EXPECT_EQ(old_hour.rfind("RTM EVENT LOG created ", 0), 0u) << old_hour;
  EXPECT_EQ(body(old_hour), "first\r\nsecond\r\n");
  EXPECT_EQ(body(read_file(file("270101", "00"))), "third\r\n");

  // An existing file is appended to; an existing empty one gets its header.
  ASSERT_EQ(write_event_log("fourth\r\n"), 0);
  close_event_log();
  EXPECT_EQ(body(read_file(file("270101", "00"))), "third\r\nfourth\r\n");
  g_now += 3600;
  ksptest::write_file(file("270101", "01"), "");
  ASSERT_EQ(write_event_log("fifth\r\n"), 0);
  close_event_log();
  const std::string fresh = read_file(file("270101", "01"));
  EXPECT_EQ(fresh.rfind("RTM EVENT LOG created ", 0), 0u) << fresh;
  EXPECT_EQ(body(fresh), "fifth\r\n");
}

TEST_F(EventLog, FoldersAndFilesAreGroupWritableUnderUmask022) {
  g_now = 1798761599;
  const mode_t old = umask(022);
  const int written = write_event_log("line\r\n");
  close_event_log();
  umask(old);
  ASSERT_EQ(written, 0) << errno;
  auto mode_of = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  };
  EXPECT_EQ(mode_of(root_ + "/LOGGED_IMP_EVENTS"), 0770u);
  EXPECT_EQ(mode_of(root_ + "/LOGGED_IMP_EVENTS/261231"), 0770u);
  EXPECT_EQ(mode_of(file("261231", "23")), 0660u);
}

TEST_F(EventLog, AFolderThatCannotBeMadeFailsAndTheNextLineWritesBoth) {
  g_now = 1798761599;
  ksptest::write_file(root_ + "/LOGGED_IMP_EVENTS", "a file where the folder belongs");
  EXPECT_EQ(write_event_log("lost\r\n"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  ASSERT_EQ(unlink((root_ + "/LOGGED_IMP_EVENTS").c_str()), 0);
  ASSERT_EQ(write_event_log("kept\r\n"), 0) << errno;
  close_event_log();
  EXPECT_EQ(body(read_file(file("261231", "23"))), "lost\r\nkept\r\n");
}

// A full disk: lines are written whole or not at all, the ones that could
// not be written wait (and say so) and go out in order once there is room;
// beyond the queue's room lines are counted and the count is logged.
TEST_F(EventLog, FullDiskLosesNoLineAndTearsNone) {
  ksptest::SmallDisk disk;
  std::string why;
  if (!disk.mount(root_ + "/LOGGED_IMP_EVENTS", 2 << 20, &why)) GTEST_SKIP() << "cannot mount a small disk: " << why;
  g_now = 1798761599;
  ASSERT_EQ(write_event_log("first\r\n"), 0) << errno;
  disk.fill();
  auto line = [](int i) {
    char text[96];
    snprintf(text, sizeof text, "S-Net 1 Imp 03  Chnl%02d  LO to HI Event Tagged  12/31  23:59:59.%03d\r\n", i % 32, i % 1000);
    return std::string(text);
  };
  std::string written = "first\r\n", all = written;
  int failed = -1;
  for (int i = 0; i < 200 && failed < 0; ++i) {
    if (write_event_log(line(i).c_str()) == 0)
      written += line(i);
    else
      failed = i;
    all += line(i);
  }
  ASSERT_GE(failed, 0) << "the disk never filled";
  EXPECT_EQ(errno, ENOSPC);
  // The failed line waits; the queue takes as many more as it has room
  // for, and five beyond that are only counted.
  const int room = static_cast<int>(EVENT_LOG_QUEUE_LINES) - 1;
  for (int i = failed + 1; i <= failed + room + 5; ++i) {
    EXPECT_EQ(write_event_log(line(i).c_str()), -1);
    if (i - failed <= room) all += line(i);
  }
  char text[128];
  ASSERT_TRUE(event_log_failure_text(text, sizeof text));
  EXPECT_STREQ(text, "CAN'T STORE EVENTS -0028, 10000 WAITING");
  close_event_log();  // still full: nothing more is written, nothing torn
  EXPECT_EQ(body(read_file(file("261231", "23"))), written);
  EXPECT_GT(event_log_kept(), 0u);

  disk.free_space();
  close_event_log();
  EXPECT_EQ(event_log_kept(), 0u);
  EXPECT_FALSE(event_log_failure_text(text, sizeof text));
  const std::string lost = "5 events not logged: no room to keep them while the log could not be written\r\n";
  const std::string expected = all + lost;
  const std::string got = body(read_file(file("261231", "23")));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "lines missing, torn or out of order";
}

// The count of lost lines has up to 20 digits; the line keeps its CR LF
// whatever the count, so the next line never runs on from it.
TEST(EventLogLostLine, EveryCountKeepsTheWholeLine) {
  const std::string tail = " events not logged: no room to keep them while the log could not be written\r\n";
  const struct {
    uint64_t count;
    const char* digits;
  } cases[] = {{1, "1"}, {5, "5"}, {10000000000000000000ull, "10000000000000000000"},
               {UINT64_MAX, "18446744073709551615"}};
  for (const auto& c : cases) EXPECT_EQ(event_log_lost_line(c.count), c.digits + tail) << c.digits;
}

// A 35952A at address 3 on the card, on the fast list, with an input.
class EventCapture : public scantest::ImpScanner {
 protected:
  void SetUp() override {
    ImpScanner::SetUp();
    reset_event_bookmarks();
    write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"BOILER_Debug\"=\"ON\"\n"
                   "\"BOILER_DebugType\"=\"FILE\"\n\"BOILER_DebugFile\"=\"" + path("debug.log") + "\"\n");
    debug_open("BOILER");
    start_sim(linktest::plant_with(R"([{"address":3,"type":"35952A","channels":{"1":1}}])"));
    use_interface(1);
    module(3, IMP_CODE_35952A, true);
    digital(3, 1, DM_CHAN_DI, 700);
    ASSERT_TRUE(load_and_open());
    ASSERT_EQ(configure(), 0) << errno;
  }
  void inject(const std::string& records) { ASSERT_EQ(control("events 0 3 " + records), "OK\n"); }
  // Every event log line written so far, without the headers.
  std::string logged() {
    std::string all;
    const std::string base = root_ + "/LOGGED_IMP_EVENTS";
    time_t t = time(nullptr);
    // The cycle ran in this hour or the one before.
    for (time_t when : {t - 3600, t}) {
      struct tm utc;
      gmtime_r(&when, &utc);
      char name[64];
      snprintf(name, sizeof name, "/%02d%02d%02d/rtme%02d00.log", utc.tm_year % 100, utc.tm_mon + 1, utc.tm_mday,
               utc.tm_hour);
      all += body(read_file(base + name));
    }
    return all;
  }
};

TEST_F(EventCapture, BufferBecomesLogLinesAndDebugLines) {
  inject("12251307 A3425870 83010000 40FFFFFF C0000102");
  ASSERT_EQ(read_cycle(), 0) << errno;
  const std::string expected =
      "S-Net 1 Imp 03  ******  Bookmark Event Tagged  12/25  13:07:00.000\r\n"
      "S-Net 1 Imp 03  Chnl03  LO to HI Event Tagged  12/25  13:07:42.587\r\n"
      "S-Net 1 Imp 03  Chnl03  HI to LO Event Tagged  12/25  13:07:01.000\r\n"
      "S-Net 1 Imp 03  LOST Event Count   258\r\n";
  EXPECT_EQ(logged(), expected);
  EXPECT_NE(read_file(path("debug.log")).find(expected), std::string::npos) << read_file(path("debug.log"));

  // The bookmark stays for the next cycle; a buffer that starts with an
  // empty record logs nothing.
  inject("00000000 A3425870");
  ASSERT_EQ(read_cycle(), 0) << errno;
  inject("8A300000");
  ASSERT_EQ(read_cycle(), 0) << errno;
  EXPECT_EQ(logged(), expected + "S-Net 1 Imp 03  Chnl10  HI to LO Event Tagged  12/25  13:07:30.000\r\n");
}

TEST_F(EventCapture, AFullBufferIsFollowedByAnotherRead) {
  // 30 records: the first read takes 28, the poll finds the other two.
  std::string records = "01010000";
  std::string expected = "S-Net 1 Imp 03  ******  Bookmark Event Tagged  01/01  00:00:00.000\r\n";
  for (int k = 1; k < 30; ++k) {
    char r[16], line[128];
    snprintf(r, sizeof r, " A%d%02d0000", k % 10, k);
    records += r;
    snprintf(line, sizeof line, "S-Net 1 Imp 03  Chnl%02d  LO to HI Event Tagged  01/01  00:00:%02d.000\r\n",
             k % 10, k);
    expected += line;
  }
  inject(records);
  ASSERT_EQ(read_cycle(), 0) << errno;
  EXPECT_EQ(logged(), expected);
}

TEST_F(EventCapture, AModuleThatKeepsSendingIsReadOnInTheNextCycle) {
  // One buffer more than a cycle reads: the last 28 records wait.
  const int records = (EVENT_BUFFERS_PER_READ + 1) * 28;
  std::string chunk;
  for (int k = 0; k < records; ++k) {
    chunk += " 83000000";
    if ((k + 1) % 100 == 0 || k + 1 == records) {
      inject(chunk.substr(1));
      chunk.clear();
    }
  }
  auto lines = [&] {
    const std::string text = logged();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  ASSERT_EQ(read_cycle(), 0) << errno;
  EXPECT_EQ(lines(), EVENT_BUFFERS_PER_READ * 28);
  ASSERT_EQ(read_cycle(), 0) << errno;
  EXPECT_EQ(lines(), records);
}

TEST_F(EventCapture, AnUnwritableLogFolderKeepsTheEventsAndSaysSo) {
  ksptest::write_file(root_ + "/LOGGED_IMP_EVENTS", "a file where the folder belongs");
  inject("12251307 A3425870");
  ai().values[40] = -1.0f;
  ASSERT_EQ(read_cycle(), 0) << errno;
  EXPECT_EQ(ai().values[40], 1.0f);
  const std::string debug = read_file(path("debug.log"));
  EXPECT_NE(debug.find("Can't store event Error 20Can't store event Error 20"), std::string::npos) << debug;
  // The operator sees why, and the events wait for the folder.
  EXPECT_STREQ(dm_CurrentDriverError(), "CAN'T STORE EVENTS -0020, 2 WAITING");
  ASSERT_EQ(unlink((root_ + "/LOGGED_IMP_EVENTS").c_str()), 0);
  close_event_log();
  EXPECT_EQ(event_log_kept(), 0u);
}

}  // namespace
