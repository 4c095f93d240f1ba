// The bridge's pieces on their own: the alarm feed over a real journal
// file, the payloads, the write requests, the credentials file, the table
// subscription and the settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "alarm_feed.h"
#include "alarm_journal.h"
#include "bridge_config.h"
#include "credentials.h"
#include "dm/alarm_message.h"
#include "dm/chanrecord.h"
#include "dm/tables.h"
#include "dm/timestamp.h"
#include "ksp/table_builder.h"
#include "live_hold.h"
#include "payload.h"
#include "server_rotation.h"
#include "sparkplug_b.pb.h"
#include "sparkplug_node.h"
#include "process.h"
#include "dm/table_subscription.h"
#include "table_view.h"
#include "test_env.h"
#include "value_outbox.h"
#include "write_requests.h"

namespace {

using nlohmann::json;

// ---- alarm feed --------------------------------------------------------

class Feed : public ksptest::Sandbox {
 protected:
  std::string journal() const { return root_ + "/ALARMS/journal.log"; }
  std::string position() const { return root_ + "/BRIDGE/alarm_position"; }
  void append(const std::string& lines) {
    std::filesystem::create_directories(root_ + "/ALARMS");
    FILE* f = fopen(journal().c_str(), "a");
    fputs(lines.c_str(), f);
    fclose(f);
  }
  // Sends and acknowledges everything waiting; the lines in order.
  static std::vector<std::string> deliver(bridge::AlarmFeed& f, int* mid) {
    std::vector<std::string> out;
    std::vector<int> mids;
    while (const bridge::AlarmEntry* e = f.next_unsent()) {
      out.push_back(e->line);
      f.mark_sent(++*mid);
      mids.push_back(*mid);
    }
    for (int m : mids) f.acknowledged(m);
    return out;
  }
};

TEST_F(Feed, StartsAtTheJournalsEndThenResumesFromTheAcknowledgedPosition) {
  append("old 1\nold 2\n");
  int mid = 0;
  std::string error;
  {
    bridge::AlarmFeed f(journal(), position(), 100);
    ASSERT_EQ(f.start(&error), 0) << error;
    EXPECT_EQ(f.queued(), 0u);  // the history before the first start stays
    append("a\nb\n");
    f.read_new();
    const bridge::AlarmEntry* e = f.next_unsent();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->line, "a");
    f.mark_sent(++mid);
    f.acknowledged(mid);  // "a" delivered, "b" not yet
    append("c\npartial");
    f.read_new();
    EXPECT_EQ(f.queued(), 2u);  // b, c; the unfinished line waits
  }
  // Restarted: what was not acknowledged comes again, then what the journal
  // gained while the bridge was away.
  append(" line\nd\n");
  bridge::AlarmFeed f(journal(), position(), 100);
  ASSERT_EQ(f.start(&error), 0) << error;
  EXPECT_EQ(deliver(f, &mid), (std::vector<std::string>{"b", "c", "partial line", "d"}));
  EXPECT_EQ(f.position(), std::filesystem::file_size(journal()));
}

TEST_F(Feed, MessagesInFlightGoOutAgainAfterTheConnectionIsLost) {
  append("");
  int mid = 0;
  std::string error;
  bridge::AlarmFeed f(journal(), position(), 100);
  ASSERT_EQ(f.start(&error), 0) << error;
  append("a\nb\nc\n");
  f.read_new();
  for (int i = 0; i < 3; ++i) f.mark_sent(++mid);
  f.acknowledged(2);  // "b" acknowledged behind the unacknowledged "a"
  EXPECT_EQ(f.position(), 0u);
  f.resend_in_flight();
  EXPECT_EQ(deliver(f, &mid), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(f.queued(), 0u);
  EXPECT_EQ(f.delivered(), 3u);
}

TEST_F(Feed, AFullQueueDropsTheOldestWaitingMessagesAndCountsThem) {
  append("");
  int mid = 0;
  std::string error;
  bridge::AlarmFeed f(journal(), position(), 3);
  ASSERT_EQ(f.start(&error), 0) << error;
  append("1\n2\n3\n4\n5\n");
  f.read_new();
  EXPECT_EQ(f.queued(), 3u);
  EXPECT_EQ(f.dropped(), 2u);
  EXPECT_EQ(deliver(f, &mid), (std::vector<std::string>{"3", "4", "5"}));
  // With every queued message in flight, new lines wait in the journal.
  append("6\n7\n8\n");
  f.read_new();
  for (int i = 0; i < 3; ++i) f.mark_sent(++mid);
  append("9\n");
  f.read_new();
  EXPECT_EQ(f.queued(), 3u);
  EXPECT_EQ(f.dropped(), 2u);
  for (int m = mid - 2; m <= mid; ++m) f.acknowledged(m);
  EXPECT_EQ(deliver(f, &mid), (std::vector<std::string>{"9"}));
}

TEST_F(Feed, AJournalMadeAnewIsReadFromItsStart) {
  append("x\n");
  std::string error;
  int mid = 0;
  bridge::AlarmFeed f(journal(), position(), 100);
  ASSERT_EQ(f.start(&error), 0) << error;
  std::filesystem::remove(journal());
  append("y\n");
  f.read_new();
  EXPECT_EQ(deliver(f, &mid), (std::vector<std::string>{"y"}));
}

// Rotation: the journal renamed to journal.log.1 (and on), a new one made
// under its name. Lines are "<file>-<n>" so the order shows where each came from.
class Rotation : public Feed {
 protected:
  void rotate() {
    for (int k = 4; k >= 1; --k) {
      const std::string from = k == 1 ? journal() : journal() + "." + std::to_string(k - 1);
      if (std::filesystem::exists(from)) std::filesystem::rename(from, journal() + "." + std::to_string(k));
    }
  }
  std::vector<std::string> restart_and_deliver(bridge::AlarmFeed** out = nullptr) {
    static int mid = 0;
    feed_ = std::make_unique<bridge::AlarmFeed>(journal(), position(), 100);
    std::string error;
    EXPECT_EQ(feed_->start(&error), 0) << error;
    if (out) *out = feed_.get();
    return deliver(*feed_, &mid);
  }
  std::unique_ptr<bridge::AlarmFeed> feed_;
};

TEST_F(Rotation, WhileTheBridgeIsAwayTheKeptFileIsFinishedFirst) {
  // Each case: rotations while the bridge is stopped, with lines between.
  struct Case {
    int rotations;
    bool remove_rotated;  // the rotated files are gone (compressed, deleted)
    std::vector<std::string> expect;
    uint64_t gaps;
  };
  const Case cases[] = {
      {1, false, {"a-2", "b-1"}, 0},
      {2, false, {"a-2", "b-1", "c-1"}, 0},
      {1, true, {"b-1"}, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_ + "/ALARMS");
    std::filesystem::remove_all(root_ + "/BRIDGE");
    append("a-0\n");
    restart_and_deliver();  // first start: at the end
    append("a-1\n");
    EXPECT_EQ(restart_and_deliver(), (std::vector<std::string>{"a-1"}));
    feed_.reset();  // stopped; then more lines and the rotations
    append("a-2\n");
    const char* files[] = {"b", "c"};
    for (int r = 0; r < c.rotations; ++r) {
      rotate();
      append(std::string(files[r]) + "-1\n");
    }
    if (c.remove_rotated)
      for (int k = 1; k <= c.rotations; ++k) std::filesystem::remove(journal() + "." + std::to_string(k));
    bridge::AlarmFeed* f = nullptr;
    EXPECT_EQ(restart_and_deliver(&f), c.expect) << c.rotations << " " << c.remove_rotated;
    EXPECT_EQ(f->gaps(), c.gaps);
    // The kept position is now in the journal under its name.
    struct stat st {};
    ASSERT_EQ(stat(journal().c_str(), &st), 0);
    EXPECT_EQ(f->position_inode(), static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(f->position(), static_cast<uint64_t>(st.st_size));
    feed_.reset();
    append("d-1\n");
    EXPECT_EQ(restart_and_deliver(), (std::vector<std::string>{"d-1"}));
  }
}

// An inode number comes back once its file is deleted: a journal (or a
// rotated file) that carries the kept inode but another first line is not
// the file the bridge was reading, so it is read from its start and the lost
// rest counts as a gap.
TEST_F(Rotation, AFileThatReusesTheKeptInodeIsReadFromItsStart) {
  append("new-1\nnew-2\n");
  struct stat st {};
  ASSERT_EQ(stat(journal().c_str(), &st), 0);
  const uint64_t other = bridge::journal_fingerprint("old-1\n");
  std::filesystem::create_directories(root_ + "/BRIDGE");
  ksptest::write_file(position(), std::to_string(st.st_ino) + " 6 " + std::to_string(other) + "\n");
  bridge::AlarmFeed* f = nullptr;
  EXPECT_EQ(restart_and_deliver(&f), (std::vector<std::string>{"new-1", "new-2"}));
  EXPECT_EQ(f->gaps(), 1u);
  // The same position with the journal's own first line: it is the file.
  feed_.reset();
  ksptest::write_file(position(), std::to_string(st.st_ino) + " 6 " +
                                      std::to_string(bridge::journal_fingerprint("new-1\n")) + "\n");
  EXPECT_EQ(restart_and_deliver(&f), (std::vector<std::string>{"new-2"}));
  EXPECT_EQ(f->gaps(), 0u);
}

// logrotate as the package runs it on the journal (compress with
// delaycompress): after two rotations the file the bridge was reading is
// journal.log.2.gz, a new file, and journal.log.1 is plain.
TEST_F(Rotation, CompressedRotationsWhileTheBridgeIsAwayAreReadInOrderWithTheirLineNumbers) {
  const struct {
    bool remove_kept;  // the compressed file the bridge was reading is gone
    std::vector<std::string> expect;
    uint64_t gaps;
  } cases[] = {
      {false, {"a-2@3", "b-1@1", "c-1@1"}, 0},
      {true, {"b-1@1", "c-1@1"}, 1},
  };
  ksptest::write_file(path("logrotate.conf"), journal() +
                                                  " {\n su root root\n rotate 12\n compress\n delaycompress\n"
                                                  " missingok\n notifempty\n nocreate\n}\n");
  auto logrotate = [&] {
    const pid_t p = ksptest::spawn("/usr/sbin/logrotate", {"-f", "-s", path("logrotate.state"), path("logrotate.conf")},
                                   path("logrotate.log"));
    const int status = ksptest::wait_exit(p, 20000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ksptest::read_file(path("logrotate.log"));
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_ + "/ALARMS");
    std::filesystem::remove_all(root_ + "/BRIDGE");
    // An old rotated file from before the bridge's first start.
    append("old-1\n");
    logrotate();
    append("a-0\n");
    restart_and_deliver();
    append("a-1\n");
    EXPECT_EQ(restart_and_deliver(), (std::vector<std::string>{"a-1"}));
    feed_.reset();
    append("a-2\n");
    logrotate();
    append("b-1\n");
    logrotate();
    append("c-1\n");
    ASSERT_TRUE(std::filesystem::exists(journal() + ".1"));
    ASSERT_TRUE(std::filesystem::exists(journal() + ".2.gz"));
    ASSERT_TRUE(std::filesystem::exists(journal() + ".3.gz"));
    if (c.remove_kept) std::filesystem::remove(journal() + ".2.gz");
    feed_ = std::make_unique<bridge::AlarmFeed>(journal(), position(), 100);
    std::string error;
    ASSERT_EQ(feed_->start(&error), 0) << error;
    std::vector<std::string> got;
    int mid = 1000;
    while (const bridge::AlarmEntry* e = feed_->next_unsent()) {
      got.push_back(e->line + "@" + std::to_string(e->seq));
      feed_->mark_sent(++mid);
      feed_->acknowledged(mid);
    }
    EXPECT_EQ(got, c.expect) << c.remove_kept;
    EXPECT_EQ(feed_->gaps(), c.gaps) << c.remove_kept;
    // A restart after that starts in the journal under its name.
    feed_.reset();
    append("c-2\n");
    EXPECT_EQ(restart_and_deliver(), (std::vector<std::string>{"c-2"}));
  }
}

TEST_F(Rotation, WhileTheBridgeRunsTheOldFileIsReadToItsEndFirst) {
  int mid = 0;
  std::string error;
  append("");
  bridge::AlarmFeed f(journal(), position(), 100);
  ASSERT_EQ(f.start(&error), 0) << error;
  append("a-1\n");
  f.read_new();
  EXPECT_EQ(deliver(f, &mid), (std::vector<std::string>{"a-1"}));
  // Lines the feed has not read yet, then the rotation and the new file's
  // first lines, all before the feed looks again.
  append("a-2\na-3");
  rotate();
  append("b-1\n");
  f.read_new();
  EXPECT_EQ(deliver(f, &mid), (std::vector<std::string>{"a-2", "a-3", "b-1"}));
  EXPECT_EQ(f.gaps(), 0u);
}

TEST_F(Feed, ThePositionFileIsReplacedWholeAndAFailureIsReported) {
  ksptest::write_file(path("position"), "old");
  ASSERT_EQ(bridge::write_file_durably(path("position"), "12 34\n"), 0);
  EXPECT_EQ(ksptest::read_file(path("position")), "12 34\n");
  EXPECT_FALSE(std::filesystem::exists(path("position.tmp")));
  errno = 0;
  EXPECT_EQ(bridge::write_file_durably(path("missing/position"), "1 2\n"), -1);
  EXPECT_EQ(errno, ENOENT);
  // A folder the file cannot be written to leaves the old contents.
  std::filesystem::create_directories(path("locked"));
  ksptest::write_file(path("locked/position"), "5 6\n");
  chmod(path("locked").c_str(), 0500);
  if (access(path("locked").c_str(), W_OK) != 0) {  // not as root
    EXPECT_EQ(bridge::write_file_durably(path("locked/position"), "7 8\n"), -1);
    EXPECT_EQ(ksptest::read_file(path("locked/position")), "5 6\n");
  }
  chmod(path("locked").c_str(), 0700);
  // Made afresh, it is shared with the group whatever the umask.
  const mode_t old_mask = umask(077);
  ASSERT_EQ(bridge::write_file_durably(path("fresh"), "1 2\n"), 0);
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// ---- value outbox --------------------------------------------------------

// Live changes held behind the history: one per channel, the newest, in
// the order the channels began to wait; a status change survives the
// reading that replaces it; devices reconfigured are kept; taking leaves
// nothing.
TEST(LiveHold, KeepsTheNewestReadingPerChannelInTheOrderTheyBeganToWait) {
  auto reading = [](int device, const char* prefix, int channel, float value) {
    bridge::ChannelReading r;
    r.device = device;
    r.prefix = prefix;
    r.channel = channel;
    r.value = value;
    return r;
  };
  bridge::LiveHold hold;
  hold.hold({reading(0, "AI", 1, 1), reading(0, "AI", 2, 2), reading(1, "AI", 1, 3)}, {false, true, false});
  hold.hold({reading(0, "AI", 2, 20), reading(0, "DI", 1, 4), reading(0, "AI", 1, 10)}, {false, false, true}, {1});
  hold.hold({reading(0, "AI", 1, 100)}, {false});
  EXPECT_EQ(hold.size(), 4u);
  EXPECT_EQ(hold.replaced(), 3u);
  bridge::LiveHold::Taken t = hold.take();
  EXPECT_TRUE(hold.empty());
  struct Want {
    int device;
    std::string prefix;
    int channel;
    float value;
    bool status_changed;
  };
  const std::vector<Want> want = {
      {0, "AI", 1, 100, true}, {0, "AI", 2, 20, true}, {1, "AI", 1, 3, false}, {0, "DI", 1, 4, false}};
  ASSERT_EQ(t.readings.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t.readings[i].device, want[i].device) << i;
    EXPECT_EQ(t.readings[i].prefix, want[i].prefix) << i;
    EXPECT_EQ(t.readings[i].channel, want[i].channel) << i;
    EXPECT_EQ(t.readings[i].value, want[i].value) << i;
    EXPECT_EQ(t.status_changed[i], want[i].status_changed) << i;
  }
  EXPECT_EQ(t.reconfigured, std::set<int>{1});
  // Held anew after a take: nothing of before is there.
  hold.hold({reading(0, "AI", 1, 7)}, {false});
  t = hold.take();
  ASSERT_EQ(t.readings.size(), 1u);
  EXPECT_FALSE(t.status_changed[0]);
  EXPECT_TRUE(t.reconfigured.empty());
}

TEST(ValueOutbox, HoldsAtMostItsLimitInTheConnectionAndKeepsTheNewestPerTopic) {
  std::vector<std::pair<std::string, std::string>> sent;
  int next = 0;
  bool refuse = false;
  const bridge::ValueOutbox::Send send = [&](const std::string& t, const std::string& p, int* mid) {
    if (refuse) return -1;
    sent.emplace_back(t, p);
    *mid = ++next;
    return 0;
  };
  bridge::ValueOutbox o(2);
  EXPECT_TRUE(o.offer("a", "a1", send));
  EXPECT_TRUE(o.offer("b", "b1", send));
  EXPECT_TRUE(o.offer("c", "c1", send));  // no room: waits
  EXPECT_TRUE(o.offer("a", "a2", send));  // waits behind c
  EXPECT_TRUE(o.offer("c", "c2", send));  // replaces c1
  EXPECT_TRUE(o.offer("c", "c3", send));  // replaces c2
  EXPECT_EQ(o.in_connection(), 2u);
  EXPECT_EQ(o.waiting(), 2u);
  EXPECT_EQ(o.replaced(), 2u);
  EXPECT_FALSE(o.done(99));
  EXPECT_TRUE(o.done(1));
  o.flush(send);
  EXPECT_EQ(o.waiting(), 1u);
  EXPECT_TRUE(o.done(2));
  o.flush(send);
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"a", "a1"}, {"b", "b1"}, {"c", "c3"}, {"a", "a2"}};
  EXPECT_EQ(sent, expect);
  // A refused send keeps the message waiting; a new connection starts empty.
  EXPECT_TRUE(o.done(3));
  EXPECT_TRUE(o.done(4));
  refuse = true;
  EXPECT_FALSE(o.offer("d", "d1", send));
  o.offer("e", "e1", send);
  EXPECT_EQ(o.in_connection(), 0u);
  o.reset();
  EXPECT_EQ(o.waiting() + o.in_connection(), 0u);
}

// ---- payloads ------------------------------------------------------------

struct StatusCase {
  uint32_t status;
  bool digital;
  bool error_reading;
  json expect;  // fields that must match
};

TEST(Payload, StatusWordsDecode) {
  const StatusCase cases[] = {
      {0x80, false, false, {{"valid", true}, {"alarm", nullptr}, {"warning", nullptr}, {"event", nullptr}}},
      {DM_ST_ALARM | DM_ST_ALARM_HIGH | DM_ST_CONFIRMED, false, false, {{"alarm", "high"}, {"confirmed", true}}},
      {DM_ST_ALARM, false, false, {{"alarm", "low"}, {"confirmed", false}}},
      {DM_ST_WARNING | DM_ST_WARNING_HIGH, false, false, {{"warning", "high"}, {"alarm", nullptr}}},
      {DM_ST_EVENT, false, false, {{"event", "low"}}},
      {DM_ST_INVALID, false, true, {{"valid", false}, {"error", "Open circuit t/couple"}, {"error_code", 0x86}}},
      {DM_ST_INVALID, false, false, {{"valid", false}}},
      {1, true, false, {{"value", 1}, {"state_text", "ON"}}},
      {0, true, false, {{"value", 0}, {"state_text", "OFF"}}},
  };
  for (const StatusCase& c : cases) {
    bridge::ChannelReading r;
    r.prefix = "AI";
    r.channel = 3;
    r.status = c.status;
    r.value = 2.5f;
    r.error_reading = c.error_reading;
    r.error_code = 0x86;
    bridge::ChannelInfo info;
    info.digital = c.digital;
    info.set_texts("FLUE", "", "", "ON", "OFF");
    r.conf = std::make_shared<const bridge::ChannelInfo>(info);
    const json j = json::parse(bridge::channel_payload(r, 116444736000000000ULL));
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(j[key], value) << key << " of status " << c.status;
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["time"], "1970-01-01T00:00:00.000Z");
    if (!c.error_reading) {
      EXPECT_FALSE(j.contains("error"));
    }
  }
}

// The five texts of a channel kept in one string: each reads back as set,
// empty ones too, and texts that differ only in where one ends differ.
TEST(ChannelInfo, TextsReadBackAsSetAndABoundaryMoveIsAChange) {
  bridge::ChannelInfo a;
  a.set_texts("SUPPLY", "Supply voltage", "V");
  EXPECT_EQ(a.tag(), "SUPPLY");
  EXPECT_EQ(a.description(), "Supply voltage");
  EXPECT_EQ(a.units(), "V");
  EXPECT_EQ(a.high_text(), "");
  EXPECT_EQ(a.low_text(), "");
  bridge::ChannelInfo d;
  d.set_texts("FLUE", "", "", "ON", "OFF");
  EXPECT_EQ(d.description(), "");
  EXPECT_EQ(d.high_text(), "ON");
  EXPECT_EQ(d.low_text(), "OFF");
  bridge::ChannelInfo b, c;
  b.set_texts("AB", "", "");
  c.set_texts("A", "B", "");
  EXPECT_FALSE(b.same_texts(c));
  c.set_texts("AB", "", "");
  EXPECT_TRUE(b.same_texts(c));
  EXPECT_EQ(bridge::ChannelInfo{}.tag(), "");
}

TEST(Payload, ValuesArePrintedAsTheShortestTextOfTheirFloat) {
  const struct {
    float value;
    const char* text;
  } cases[] = {{3.226023f, "3.226023"}, {0.1f, "0.1"},  {3.3f, "3.3"},      {-100.0f, "-100.0"},
               {1e-7f, "1e-07"},        {16777217.0f, "16777216.0"},     {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) {
    bridge::ChannelReading r;
    r.value = c.value;
    const std::string text = bridge::channel_payload(r, 116444736000000000ULL);
    EXPECT_NE(text.find(std::string("\"value\":") + c.text + ","), std::string::npos) << c.text << " in " << text;
    EXPECT_EQ(static_cast<float>(json::parse(text)["value"].get<double>()), c.value);
  }
}

// A channel message is written without a document tree: its bytes are
// still those the JSON library writes for the same members (members by
// name, its number and escape forms), whatever the texts hold.
TEST(Payload, ChannelMessagesAreTheBytesTheJsonLibraryWrites) {
  const struct {
    uint32_t status;
    bool digital, error_reading, historical;
    float value;
    const char* tag;
  } cases[] = {
      {0, false, false, false, 12.5f, "PLAIN"},
      {DM_ST_ALARM | DM_ST_ALARM_HIGH | DM_ST_CONFIRMED | DM_ST_SIGCHANGE, false, false, true, -0.1f, "Q\"UOTE"},
      {DM_ST_INVALID, false, true, false, __builtin_nanf(""), "BACK\\SLASH\tTAB"},
      {DM_ST_WARNING | DM_ST_EVENT | DM_ST_EVENT_HIGH, false, false, false, 1e30f, "\x01CTRL\x7f"},
      {DM_ST_SIGCHANGE, true, false, true, 0, "D\xC3\xA9G"},
      {0, true, false, false, 0, "T\xE9MP"},
  };
  for (const auto& c : cases) {
    bridge::ChannelReading r;
    r.prefix = "AI";
    r.channel = 7;
    r.status = c.status;
    r.value = c.value;
    r.error_reading = c.error_reading;
    r.error_code = 0x86;
    r.filetime = 134000000001234567ULL;
    bridge::ChannelInfo info;
    info.digital = c.digital;
    info.set_texts(c.tag, "desc \"x\"", "\xB0" "C", "OPEN\n", "");
    r.conf = std::make_shared<const bridge::ChannelInfo>(info);
    const std::string text = bridge::channel_payload(r, 116444736000000000ULL, c.historical);
    const json j = json::parse(text);
    EXPECT_EQ(text, j.dump(-1, ' ', false, json::error_handler_t::replace)) << c.tag;
    EXPECT_EQ(j.contains("historical"), c.historical) << c.tag;
  }
}

TEST(Payload, TextsThatAreNotUtf8AreReplacedNotFatal) {
  bridge::ChannelReading r;
  bridge::ChannelInfo info;
  info.set_texts("T\xE9MP", "", "");  // Latin-1 in a channel record
  r.conf = std::make_shared<const bridge::ChannelInfo>(info);
  const json j = json::parse(bridge::channel_payload(r, 116444736000000000ULL));
  // The byte that is not UTF-8 becomes U+FFFD; the rest of the text stays.
  EXPECT_EQ(j["tag"].get<std::string>(), "T\xEF\xBF\xBDMP");
}

TEST(Payload, AlarmJournalLinesBecomeTypedFields) {
  AlarmMessage m{};
  memcpy(m.prefix, "AI", 2);
  m.channel = 161;
  m.flags = DM_MSG_HIGH | (2u << DM_MSG_PRIORITY_SHIFT);
  const float v = 66.5f;
  memcpy(&m.value, &v, 4);
  strcpy(m.computer, "gw1");
  strcpy(m.user, "op\terator");
  const std::string line = kspd::format_alarm(m, "2026-12-13T06:00:00.000");
  bridge::ChannelInfo info;
  info.set_texts("KILN", "", "C");
  EXPECT_EQ(bridge::journal_channel(line), "AI161");
  const json j = json::parse(bridge::alarm_payload(line, "IMP_1", &info, {7, 42, 3}));
  EXPECT_EQ(j["device"], "IMP_1");
  EXPECT_EQ(j["channel"], "AI161");
  EXPECT_EQ(j["kind"], "alarm");
  EXPECT_EQ(j["event"], "raise");
  EXPECT_EQ(j["side"], "high");
  EXPECT_EQ(j["priority"], 2);
  EXPECT_EQ(j["invalid"], false);
  EXPECT_DOUBLE_EQ(j["value"].get<double>(), 66.5);
  EXPECT_EQ(j["user"], "op erator");
  EXPECT_EQ(j["tag"], "KILN");
  EXPECT_EQ(j["journal_inode"], 7);
  EXPECT_EQ(j["journal_offset"], 42);
  EXPECT_EQ(j["journal_seq"], 3);
  EXPECT_EQ(j["journal_file"], "0000000000000000");
  const json named = json::parse(bridge::alarm_payload(line, "IMP_1", &info, {7, 42, 3, 0xab12}));
  EXPECT_EQ(named["journal_file"], "000000000000ab12");
  // A message without a value, and lines that are not journal lines.
  m.value = DM_ALARM_NO_VALUE;
  m.flags |= DM_MSG_CLEAR | DM_MSG_WARNING;
  const json clear = json::parse(bridge::alarm_payload(kspd::format_alarm(m, "t"), "IMP_1", nullptr, {7, 0}));
  EXPECT_TRUE(clear["value"].is_null());
  EXPECT_EQ(clear["kind"], "warning");
  EXPECT_EQ(clear["event"], "clear");
  for (const char* bad :
       {"", "garbage", "time=t\tkind=alarm", "time=t\tkind=alarm\tevent=raise\tchannel=AI1\tpriority=x"})
    EXPECT_EQ(bridge::alarm_payload(bad, "IMP_1", nullptr, {7, 0}), "") << bad;
}

// ---- write requests ------------------------------------------------------

TEST(WriteRequests, TopicsAndPayloads) {
  bridge::WriteRequest r;
  EXPECT_TRUE(bridge::parse_set_topic("ksp/site", "ksp/site/IMP_1/AO3/set", &r));
  EXPECT_EQ(r.device, "IMP_1");
  EXPECT_EQ(r.channel, "AO3");
  for (const char* bad : {"ksp/site/IMP_1/AO3", "ksp/site/IMP_1/AO3/set/x", "ksp/site//AO3/set", "ksp/site/IMP_1//set",
                          "other/IMP_1/AO3/set", "ksp/siteX/IMP_1/AO3/set"})
    EXPECT_FALSE(bridge::parse_set_topic("ksp/site", bad, &r)) << bad;

  const struct {
    const char* payload;
    const char* value;  // nullptr: refused
  } cases[] = {
      {"12.5", "12.5"},
      {" on \n", "on"},
      {"{\"value\": 4.5}", "4.5"},
      {"{\"value\": true}", "on"},  // a state: an analogue channel refuses it
      {"{\"value\":\"high\"}", "high"},
      {"\"off\"", "off"},  // a JSON text on its own, as in an object
      {"{\"value\": 1e30}", "1e+30"},
      {"{\"value\":\"12.5\"}", nullptr},  // a number goes as a number ...
      {"\"5\"", nullptr},                  // ... on its own as well
      {"\"\"", nullptr},                   // an empty text is an empty request ...
      {"{\"value\": \" \"}", nullptr},      // ... blanks too
      {"{\"value\": 1e999}", nullptr},
      {"", nullptr},
      {"{\"value\": null}", nullptr},
      {"{\"v\": 1}", nullptr},
      {"{\"value\": 1, \"x\": 2}", nullptr},
      {"{broken", nullptr},
  };
  for (const auto& c : cases) {
    std::string value, reason;
    const bool ok = bridge::parse_set_payload(c.payload, &value, &reason);
    EXPECT_EQ(ok, c.value != nullptr) << c.payload;
    if (ok) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_FALSE(reason.empty());
    }
  }
  std::string value, reason;
  EXPECT_FALSE(bridge::parse_set_payload(std::string(200, '1'), &value, &reason));
  EXPECT_FALSE(bridge::parse_set_payload("{\"value\": 1e999}", &value, &reason));
  EXPECT_NE(reason.find("too large"), std::string::npos) << reason;
  EXPECT_FALSE(bridge::parse_set_payload("{\"value\": \"12.5\"}", &value, &reason));
  EXPECT_NE(reason.find("without quotes"), std::string::npos) << reason;

  bridge::WriteGate off({});
  std::string message;
  EXPECT_EQ(off.perform({"IMP_1", "AO3", "1"}, true, &message), -1);
  EXPECT_NE(message.find("writes are off"), std::string::npos);
  bridge::WriteGate gate({"ao3"});
  EXPECT_TRUE(gate.allowed("AO3"));
  EXPECT_TRUE(gate.allowed("ao3"));
  EXPECT_FALSE(gate.allowed("AO30"));
  EXPECT_EQ(gate.perform({"IMP_1", "AO3", "1"}, false, &message), -1);
  EXPECT_NE(message.find("does not belong"), std::string::npos);
}

// The write of `kspctl set` and of the bridge: a bare decimal number, all of
// the request, inside the channel record's range; states for digital ones.
class ChannelWrite : public ksptest::Sandbox {};

TEST_F(ChannelWrite, TakesOnlyBareDecimalNumbersInsideTheRange) {
  ASSERT_EQ(ksp::create_channel_tables({"AO", 4, 8, 1}), 0);
  auto* conf = reinterpret_cast<ChanRecord*>(dm_TableData(dm_ConfTable("AO")));
  conf[0].a.Type = DM_CHAN_AO;  // AO1: the setpoint's -100 .. 100
  conf[0].a.MinimumUnits = -100;
  conf[0].a.MaximumUnits = 100;
  conf[1].a.Type = DM_CHAN_AO;  // AO2: no range set
  conf[2].d.Type = DM_CHAN_DO;  // AO3: digital
  auto value = [](int channel) {
    float v = 0;
    EXPECT_EQ(dm_ReadValues("AO", channel, channel, &v), 0);
    return v;
  };
  const struct {
    const char* reference;
    std::string request;
    bool written;
    float value;  // AO1/AO2's value afterwards
  } cases[] = {
      {"AO1", "12.5", true, 12.5f},
      {"AO1", "-100", true, -100.0f},
      {"AO1", "+1.5e1", true, 15.0f},
      {"AO1", ".5", true, 0.5f},
      {"AO1", "100", true, 100.0f},
      {"AO1", std::string("3\0junk", 6), false, 100.0f},
      {"AO1", "0x10", false, 100.0f},
      {"AO1", " 7", false, 100.0f},
      {"AO1", "7 ", false, 100.0f},
      {"AO1", "1e", false, 100.0f},
      {"AO1", "-", false, 100.0f},
      {"AO1", ".", false, 100.0f},
      {"AO1", "nan", false, 100.0f},
      {"AO1", "infinity", false, 100.0f},
      {"AO1", "1e39", false, 100.0f},
      {"AO1", "100.01", false, 100.0f},
      {"AO1", "-150", false, 100.0f},
      {"AO2", "1e30", true, 1e30f},
      {"AO2", "12,5", false, 1e30f},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(kspctl::write_channel(c.reference, c.request, &message) == 0, c.written) << c.request << ": " << message;
    EXPECT_EQ(value(c.reference[2] - '0'), c.value) << c.request;
    if (!c.written) {
      EXPECT_EQ(message.find('\0'), std::string::npos) << "the message shows control bytes";
    }
  }
  // The refusals say why: a state on an analogue channel, a number no
  // float holds.
  const struct {
    const char* request;
    const char* reason;
  } refusals[] = {{"on", "is for digital channels"}, {"1e39", "too large"}, {"-1e999", "too large"}};
  for (const auto& r : refusals) {
    std::string message;
    EXPECT_EQ(kspctl::write_channel("AO2", r.request, &message), -1);
    EXPECT_NE(message.find(r.reason), std::string::npos) << r.request << ": " << message;
  }
  EXPECT_EQ(value(2), 1e30f);
  std::string message;
  EXPECT_EQ(kspctl::write_channel("AO3", std::string("1\0", 2), &message), -1);
  EXPECT_EQ(kspctl::write_channel("AO3", "on", &message), 0) << message;
}

// ---- credentials ---------------------------------------------------------

class Credentials : public ksptest::Sandbox {};

TEST_F(Credentials, OnlyAFileOfTheServiceAloneIsRead) {
  const std::string file = path("credentials");
  ksptest::write_file(file, "gateway\r\ns3cret pass\n");
  const struct {
    mode_t mode;
    bool ok;
  } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0620, false}, {0644, false}};
  for (const auto& c : cases) {
    chmod(file.c_str(), c.mode);
    bridge::Credentials cr;
    std::string error;
    EXPECT_EQ(bridge::read_credentials(file, &cr, &error) == 0, c.ok) << std::oct << c.mode << " " << error;
    if (c.ok) {
      EXPECT_EQ(cr.user, "gateway");
      EXPECT_EQ(cr.password, "s3cret pass");
    } else {
      EXPECT_EQ(error.find("s3cret"), std::string::npos);
    }
  }
  chmod(file.c_str(), 0600);
  ksptest::write_file(file, "\nonly a password\n");
  bridge::Credentials cr{"kept", "kept"};
  std::string error;
  EXPECT_EQ(bridge::read_credentials(file, &cr, &error), -1);
  // A refused file stores nothing: not its password either.
  EXPECT_EQ(cr.user, "kept");
  EXPECT_EQ(cr.password, "kept");
  std::filesystem::create_symlink(file, path("link"));
  EXPECT_EQ(bridge::read_credentials(path("link"), &cr, &error), -1);
}

// ---- table subscription --------------------------------------------------

class Subscription : public ksptest::Sandbox {};

TEST_F(Subscription, TakesItsOwnFreeOrAbandonedEntry) {
  void* t = ksp::create_table("dm_XX", 64, ksp::AreaShape{2, 4});
  ASSERT_NE(t, nullptr);
  auto* subs = reinterpret_cast<SubscriberLarge*>(static_cast<uint8_t*>(t) +
                                                  static_cast<TableHeader*>(t)->subscriber_offset + 60);
  const int self = static_cast<int>(getpid());
  EXPECT_EQ(dm_SubscribeTable(t, self), 1);
  EXPECT_EQ(dm_SubscribeTable(t, self), 1);  // its own entry again
  EXPECT_EQ(subs[0].pid, self);
  EXPECT_EQ(subs[0].wants_signal, 1);
  // The other entry belongs to a live process: the table is full.
  EXPECT_EQ(dm_SubscribeTable(t, static_cast<int>(getppid())), 2);
  EXPECT_EQ(dm_SubscribeTable(t, 5000), -1);
  EXPECT_EQ(errno, ENOSPC);
  // An entry whose process ended is taken over.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  subs[1].pid = gone;
  EXPECT_EQ(dm_SubscribeTable(t, 5000), 2);
  EXPECT_EQ(dm_UnsubscribeTable(t, 5000), 0);
  EXPECT_EQ(subs[1].pid, 0);
  // Only 16-bit entries: a pid that does not fit is refused.
  void* small = ksp::create_table("dm_YY", 64, ksp::AreaShape{0, 0});
  EXPECT_EQ(dm_SubscribeTable(small, 70000), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(dm_SubscribeTable(small, 700), 1);
}

// ---- settings ------------------------------------------------------------

class Settings : public ksptest::Sandbox {
 protected:
  int parse(std::vector<std::string> args, bridge::BridgeConfig* c, std::string* error) {
    args.insert(args.begin(), "ksp_bridge");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return bridge::parse_bridge_config(static_cast<int>(argv.size()), argv.data(), c, error);
  }
};

TEST_F(Settings, FileAndCommandLineWithDefaults) {
  ksptest::write_file(path("bridge.conf"),
                      "host = \"broker.plant\"\nport = 8883\nallow-set = [\"ao3\", \"DO4\"]\n"
                      "ca-file = \"/etc/ssl/ca.pem\"\nqos = 1\n");
  bridge::BridgeConfig c;
  std::string error;
  ASSERT_EQ(parse({"--config", path("bridge.conf"), "--port", "9883"}, &c, &error), 0) << error;
  ASSERT_EQ(c.brokers.size(), 1u);
  EXPECT_EQ(c.brokers[0].text(), "broker.plant:9883");
  EXPECT_EQ(c.port, 9883);  // the command line wins
  EXPECT_EQ(c.allow_set, (std::vector<std::string>{"AO3", "DO4"}));
  EXPECT_TRUE(c.tls());
  EXPECT_EQ(c.qos, 1);
  EXPECT_EQ(c.base, "kestrelpoint");
  EXPECT_EQ(c.journal, root_ + "/ALARMS/journal.log");
  EXPECT_EQ(c.client_id.rfind("ksp_bridge-", 0), 0u);
  // The store of changes that wait for the broker: in the state folder.
  EXPECT_EQ(c.store_folder, c.state_folder);
  EXPECT_EQ(c.store_max_bytes, 256ull << 20);
  EXPECT_EQ(c.store_max_age_s, 86400u);
  bridge::BridgeConfig e;
  ASSERT_EQ(parse({"--store-folder", "/x", "--store-max-size", "64K", "--store-max-age", "12h"}, &e, &error), 0)
      << error;
  EXPECT_EQ(e.store_folder, "/x");
  EXPECT_EQ(e.store_max_bytes, 64u << 10);
  EXPECT_EQ(e.store_max_age_s, 43200u);

  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--base", "site/+"},
                                             {"--base", "a//b"},
                                             {"--client-id", "a/b"},
                                             {"--qos", "3"},
                                             {"--cert-file", "c.pem"},
                                             {"--reconnect-min", "10", "--reconnect-max", "5"},
                                             {"--nonsense"},
                                             {"--host", "a:0"},
                                             {"--host", "a:http"},
                                             {"--host", "::1"},
                                             {"--host", "[::1"},
                                             {"--host", ":1883"},
                                             {"--mqtt-version", "3"},
                                             {"--no-json"},
                                             {"--sparkplug-host", "h"},
                                             {"--sparkplug", "a/b"},
                                             {"--sparkplug", "g", "--sparkplug-node", "n+"},
                                             {"--store-max-size", "1K"},
                                             {"--store-max-size", "12X"},
                                             {"--store-max-age", "0"},
                                             {"--store-max-age", "1w"}}) {
    bridge::BridgeConfig d;
    EXPECT_EQ(parse(bad, &d, &error), -1) << bad[0];
  }
}

TEST_F(Settings, AListOfBrokersEachWithItsPortOrTheDefault) {
  ksptest::write_file(path("list.conf"), "host = [\"a.plant\", \"b.plant:1884\"]\n");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> brokers;
  } cases[] = {
      {{"--host", "a,b:1884,[::1],[fe80::1]:1885", "--port", "1990"},
       {"a:1990", "b:1884", "[::1]:1990", "[fe80::1]:1885"}},
      {{"--host", "a", "--host", "b"}, {"a:1883", "b:1883"}},
      {{"--config", path("list.conf")}, {"a.plant:1883", "b.plant:1884"}},
      {{}, {"localhost:1883"}},
  };
  for (const auto& c : cases) {
    bridge::BridgeConfig config;
    std::string error;
    ASSERT_EQ(parse(c.args, &config, &error), 0) << error;
    std::vector<std::string> got;
    for (const bridge::BrokerAddress& b : config.brokers) got.push_back(b.text());
    EXPECT_EQ(got, c.brokers);
  }
}

// ---- broker rotation -----------------------------------------------------

TEST(ServerRotation, NextBrokerAtOnceThenADoublingDelayPerRound) {
  // Each step: a failure (the delay it gives and the broker tried next) or
  // a connection made ("c").
  const struct {
    size_t servers;
    std::string steps;                        // f: failed, c: connected
    std::vector<std::pair<int, size_t>> out;  // per f: delay, next broker
  } cases[] = {
      // One broker: 1, 2, 4, 8, then the longest (10) from then on.
      {1, "ffffff", {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {10, 0}, {10, 0}}},
      // Three: the next at once, the delay after each full round.
      {3, "ffffff", {{0, 1}, {0, 2}, {1, 0}, {0, 1}, {0, 2}, {2, 0}}},
      // A lost connection goes on to the next at once; the delay starts
      // again from the shortest.
      {3, "fffcfff", {{0, 1}, {0, 2}, {1, 0}, {0, 1}, {0, 2}, {1, 0}}},
  };
  for (const auto& c : cases) {
    bridge::ServerRotation r(c.servers, 1, 10);
    std::vector<std::pair<int, size_t>> got;
    for (char step : c.steps) {
      if (step == 'c') {
        r.connected();
        continue;
      }
      const int delay = r.failed();
      got.emplace_back(delay, r.current());
    }
    EXPECT_EQ(got, c.out) << c.servers << " " << c.steps;
  }
}

// ---- Sparkplug node -------------------------------------------------------

class SparkplugNode : public ksptest::Sandbox {};

TEST_F(SparkplugNode, BdSeqIsKeptOneMorePerSessionAndWrapsAt256) {
  const struct {
    const char* kept;  // the file's contents before, nullptr: none
    uint64_t next;
  } cases[] = {{nullptr, 0}, {"0\n", 1}, {"254\n", 255}, {"255\n", 0}, {"garbage", 0}};
  for (const auto& c : cases) {
    std::filesystem::remove(path("bdseq"));
    if (c.kept) ksptest::write_file(path("bdseq"), c.kept);
    bridge::SparkplugNode node("g", "n", path("bdseq"));
    std::string error;
    ksp::sparkplug::Payload death;
    ASSERT_TRUE(death.ParseFromString(node.next_death(&error))) << error;
    ASSERT_EQ(death.metrics_size(), 1);
    EXPECT_EQ(death.metrics(0).name(), "bdSeq");
    EXPECT_EQ(death.metrics(0).long_value(), c.next) << (c.kept ? c.kept : "none");
    EXPECT_EQ(ksptest::read_file(path("bdseq")), std::to_string(c.next) + "\n");
  }
  // A state folder it cannot write to: the reason, no payload.
  bridge::SparkplugNode lost("g", "n", path("missing/bdseq"));
  std::string error;
  EXPECT_EQ(lost.next_death(&error), "");
  EXPECT_NE(error.find("bdSeq"), std::string::npos);
}

TEST_F(SparkplugNode, AliasesAreStableAndSeqRestartsAtEachBirth) {
  bridge::SparkplugNode node("g", "n", path("bdseq"));
  const uint64_t a = node.alias_of(0, "AI", 1), b = node.alias_of(0, "AI", 2), c = node.alias_of(1, "AI", 1),
                 d = node.alias_of(0, "ST", 1);
  EXPECT_EQ(std::set<uint64_t>({a, b, c, d}).size(), 4u);
  EXPECT_EQ(node.alias_of(0, "AI", 1), a);
  int device = -1;
  std::string channel;
  ASSERT_TRUE(node.channel_of(c, &device, &channel));
  EXPECT_EQ(device, 1);
  EXPECT_EQ(channel, "AI1");
  EXPECT_FALSE(node.channel_of(0, &device, &channel));
  EXPECT_FALSE(node.channel_of(99, &device, &channel));
  // seq: 0 at the NBIRTH, then one more per message, 255 then 0.
  ksp::sparkplug::Payload p;
  ASSERT_TRUE(p.ParseFromString(node.nbirth({}, 1)));
  EXPECT_EQ(p.seq(), 0u);
  for (uint64_t expect = 1; expect < 300; ++expect) {
    ASSERT_TRUE(p.ParseFromString(node.ddeath(1)));
    ASSERT_EQ(p.seq(), expect % 256);
  }
  ASSERT_TRUE(p.ParseFromString(node.nbirth({}, 1)));
  EXPECT_EQ(p.seq(), 0u);
}

TEST_F(SparkplugNode, CommandsDecodeToTheTextsOfAWriteRequest) {
  ksp::sparkplug::Payload p;
  p.add_metrics()->set_float_value(2.5f);
  p.add_metrics()->set_double_value(1e30);
  p.add_metrics()->set_boolean_value(true);
  p.add_metrics()->set_int_value(static_cast<uint32_t>(-3));
  p.add_metrics()->set_string_value("high");
  auto* named = p.add_metrics();
  named->set_name("AO3");
  named->set_alias(7);
  std::string bytes;
  p.SerializeToString(&bytes);
  std::vector<bridge::SparkplugCommand> commands;
  ASSERT_TRUE(bridge::SparkplugNode::decode_commands(bytes, &commands));
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[0].value, "2.5");
  EXPECT_EQ(commands[1].value, "1e+30");
  EXPECT_EQ(commands[2].value, "on");
  EXPECT_EQ(commands[3].value, "-3");
  EXPECT_EQ(commands[4].value, "high");
  EXPECT_EQ(commands[5].name, "AO3");
  EXPECT_TRUE(commands[5].has_alias);
  EXPECT_EQ(commands[5].value, "");  // no value: refused by the bridge
  EXPECT_FALSE(bridge::SparkplugNode::decode_commands(std::string("\xff\xff\xff"), &commands));
}

// A primary host's STATE as the broker hands it: only 3.0's form is taken;
// anything else is refused with a reason, never an exception.
TEST(SparkplugState, OnlyABooleanOnlineWithAWholeTimestampIsAState) {
  const struct {
    const char* payload;
    bool taken;
    bool online;
    uint64_t timestamp;
  } cases[] = {
      {R"({"online": true, "timestamp": 1700000000000})", true, true, 1700000000000},
      {R"({"online": false, "timestamp": 0})", true, false, 0},
      {R"({"online": 1, "timestamp": 5})", false, false, 0},
      {R"({"online": "yes", "timestamp": 5})", false, false, 0},
      {R"({"online": null, "timestamp": 5})", false, false, 0},
      {R"({"timestamp": 5})", false, false, 0},
      {R"({"online": true})", false, false, 0},
      {R"({"online": true, "timestamp": -5})", false, false, 0},
      {R"({"online": true, "timestamp": 5.5})", false, false, 0},
      {R"({"online": true, "timestamp": "5"})", false, false, 0},
      {R"([true, 5])", false, false, 0},
      {"ONLINE", false, false, 0},
      {"", false, false, 0},
      {"{\"online\": tru", false, false, 0},
  };
  for (const auto& c : cases) {
    bridge::HostState state;
    std::string why;
    EXPECT_EQ(bridge::SparkplugNode::parse_state(c.payload, &state, &why), c.taken) << c.payload;
    if (c.taken) {
      EXPECT_EQ(state.online, c.online) << c.payload;
      EXPECT_EQ(state.timestamp, c.timestamp) << c.payload;
    } else {
      EXPECT_FALSE(why.empty()) << c.payload;
    }
  }
}

// Every integer goes in the field the Sparkplug B 3.0 datatype table gives
// its datatype: Int32 in int_value; UInt32, UInt64 in long_value.
TEST_F(SparkplugNode, IntegersGoInTheFieldOfTheirDatatype) {
  using Value = ksp::sparkplug::Payload::Metric;
  using Property = ksp::sparkplug::Payload::PropertyValue;
  bridge::SparkplugNode node("g", "n", path("bdseq"));
  ksp::sparkplug::Payload p;
  bridge::NodeFigures f;
  f.devices = 3;
  f.values = 1ull << 40;
  ASSERT_TRUE(p.ParseFromString(node.nbirth(f, 1)));
  for (const auto& m : p.metrics()) {
    switch (m.datatype()) {
      case 3:  // Int32
        EXPECT_EQ(m.value_case(), Value::kIntValue) << m.name();
        break;
      case 7:  // UInt32
      case 8:  // UInt64
        EXPECT_EQ(m.value_case(), Value::kLongValue) << m.name();
        break;
      case 11:
        EXPECT_EQ(m.value_case(), Value::kBooleanValue) << m.name();
        break;
      case 12:
        EXPECT_EQ(m.value_case(), Value::kStringValue) << m.name();
        break;
      default:
        ADD_FAILURE() << m.name() << ": datatype " << m.datatype();
    }
  }
  bridge::ChannelReading r;
  r.prefix = "AI";
  r.channel = 1;
  r.status = 0xF0000800u;  // beyond 31 bits: a UInt32 must not come out signed
  r.value = 1.5f;
  ASSERT_TRUE(p.ParseFromString(node.dbirth(0, {r}, 1)));
  const auto& props = p.metrics(0).properties();
  std::map<std::string, const Property*> by_key;
  for (int i = 0; i < props.keys_size(); ++i) by_key[props.keys(i)] = &props.values(i);
  ASSERT_TRUE(by_key.count("Status") && by_key.count("Quality") && by_key.count("Alarm"));
  EXPECT_EQ(by_key["Status"]->type(), 7u);
  EXPECT_EQ(by_key["Status"]->value_case(), Property::kLongValue);
  EXPECT_EQ(by_key["Status"]->long_value(), 0xF0000800u);
  EXPECT_EQ(by_key["Quality"]->type(), 3u);
  EXPECT_EQ(by_key["Quality"]->value_case(), Property::kIntValue);
  EXPECT_EQ(by_key["Alarm"]->type(), 11u);
  EXPECT_EQ(by_key["Alarm"]->value_case(), Property::kBooleanValue);
}

// A DDATA's time is the read time most of its metrics share; only the
// others carry their own.
TEST_F(SparkplugNode, ADdataCarriesTheCommonTimeOnceAndOnlyOtherTimesPerMetric) {
  bridge::SparkplugNode node("g", "n", path("bdseq"));
  const uint64_t early = dm_UnixToFileTime(timespec{1700000000, 0});
  const uint64_t common = dm_UnixToFileTime(timespec{1700000000, 500000000});
  std::vector<bridge::ChannelReading> changed;
  for (int i = 1; i <= 5; ++i) {
    bridge::ChannelReading r;
    r.prefix = "AI";
    r.channel = i;
    r.filetime = i == 1 ? early : common;  // the first differs from the rest
    changed.push_back(r);
  }
  ksp::sparkplug::Payload p;
  ASSERT_TRUE(p.ParseFromString(node.ddata(0, changed, {}, 0, changed.size(), 42)));
  EXPECT_EQ(p.timestamp(), bridge::unix_ms(common));
  ASSERT_EQ(p.metrics_size(), 5);
  EXPECT_TRUE(p.metrics(0).has_timestamp());
  EXPECT_EQ(p.metrics(0).timestamp(), bridge::unix_ms(early));
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(p.metrics(i).has_timestamp()) << i;
}

// Quality is the invalid bit (5); Alarm is the active alarm (bit 11) only:
// bit 2 is its side and stays after a high alarm clears.
TEST_F(SparkplugNode, QualityAndAlarmPropertiesFollowTheirStatusBits) {
  const struct {
    uint32_t status;
    int quality;
    bool alarm;
  } cases[] = {
      {0, 192, false},
      {DM_ST_INVALID, 0, false},
      {DM_ST_ALARM, 192, true},
      {DM_ST_ALARM | DM_ST_ALARM_HIGH, 192, true},
      {DM_ST_ALARM_HIGH, 192, false},  // a high alarm that cleared
      {DM_ST_ALARM_HIGH | DM_ST_INVALID, 0, false},
      {DM_ST_WARNING | DM_ST_WARNING_HIGH, 192, false},
      {DM_ST_ALARM | DM_ST_INVALID, 0, true},
  };
  bridge::SparkplugNode node("g", "n", path("bdseq"));
  for (const auto& c : cases) {
    bridge::ChannelReading r;
    r.prefix = "AI";
    r.channel = 1;
    r.status = c.status;
    ksp::sparkplug::Payload p;
    ASSERT_TRUE(p.ParseFromString(node.ddata(0, {r}, {true}, 0, 1, 1)));
    const auto& props = p.metrics(0).properties();
    int quality = -1;
    int alarm = -1;
    for (int i = 0; i < props.keys_size(); ++i) {
      if (props.keys(i) == "Quality") quality = static_cast<int>(props.values(i).int_value());
      if (props.keys(i) == "Alarm") alarm = props.values(i).boolean_value();
    }
    EXPECT_EQ(quality, c.quality) << std::hex << c.status;
    EXPECT_EQ(alarm, c.alarm ? 1 : 0) << std::hex << c.status;
  }
}

}  // namespace
