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
#include <nlohmann/json.hpp>

#include "alarm_feed.h"
#include "alarm_journal.h"
#include "bridge_config.h"
#include "credentials.h"
#include "dm/alarm_message.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"
#include "payload.h"
#include "table_subscription.h"
#include "test_env.h"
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
    r.info.digital = c.digital;
    r.info.tag = "FLUE";
    r.info.high_text = "ON";
    r.info.low_text = "OFF";
    const json j = json::parse(bridge::channel_payload(r, 116444736000000000ULL));
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(j[key], value) << key << " of status " << c.status;
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["time"], "1970-01-01T00:00:00.000Z");
    if (!c.error_reading) {
      EXPECT_FALSE(j.contains("error"));
    }
  }
}

TEST(Payload, TextsThatAreNotUtf8AreReplacedNotFatal) {
  bridge::ChannelReading r;
  r.info.tag = "T\xE9MP";  // Latin-1 in a channel record
  const json j = json::parse(bridge::channel_payload(r, 116444736000000000ULL));
  EXPECT_EQ(j["tag"].get<std::string>().substr(0, 1), "T");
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
  info.tag = "KILN";
  info.units = "C";
  EXPECT_EQ(bridge::journal_channel(line), "AI161");
  const json j = json::parse(bridge::alarm_payload(line, "IMP_1", &info));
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
  // A message without a value, and lines that are not journal lines.
  m.value = DM_ALARM_NO_VALUE;
  m.flags |= DM_MSG_CLEAR | DM_MSG_WARNING;
  const json clear = json::parse(bridge::alarm_payload(kspd::format_alarm(m, "t"), "IMP_1", nullptr));
  EXPECT_TRUE(clear["value"].is_null());
  EXPECT_EQ(clear["kind"], "warning");
  EXPECT_EQ(clear["event"], "clear");
  for (const char* bad :
       {"", "garbage", "time=t\tkind=alarm", "time=t\tkind=alarm\tevent=raise\tchannel=AI1\tpriority=x"})
    EXPECT_EQ(bridge::alarm_payload(bad, "IMP_1", nullptr), "") << bad;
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
      {"{\"value\": true}", "1"},
      {"{\"value\":\"high\"}", "high"},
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
  bridge::Credentials cr;
  std::string error;
  EXPECT_EQ(bridge::read_credentials(file, &cr, &error), -1);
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
  EXPECT_EQ(bridge::subscribe_table(t, self), 1);
  EXPECT_EQ(bridge::subscribe_table(t, self), 1);  // its own entry again
  EXPECT_EQ(subs[0].pid, self);
  EXPECT_EQ(subs[0].wants_signal, 1);
  // The other entry belongs to a live process: the table is full.
  EXPECT_EQ(bridge::subscribe_table(t, static_cast<int>(getppid())), 2);
  EXPECT_EQ(bridge::subscribe_table(t, 5000), -1);
  EXPECT_EQ(errno, ENOSPC);
  // An entry whose process ended is taken over.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  subs[1].pid = gone;
  EXPECT_EQ(bridge::subscribe_table(t, 5000), 2);
  EXPECT_EQ(bridge::unsubscribe_table(t, 5000), 0);
  EXPECT_EQ(subs[1].pid, 0);
  // Only 16-bit entries: a pid that does not fit is refused.
  void* small = ksp::create_table("dm_YY", 64, ksp::AreaShape{0, 0});
  EXPECT_EQ(bridge::subscribe_table(small, 70000), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(bridge::subscribe_table(small, 700), 1);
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
  EXPECT_EQ(c.host, "broker.plant");
  EXPECT_EQ(c.port, 9883);  // the command line wins
  EXPECT_EQ(c.allow_set, (std::vector<std::string>{"AO3", "DO4"}));
  EXPECT_TRUE(c.tls());
  EXPECT_EQ(c.qos, 1);
  EXPECT_EQ(c.base, "kestrelpoint");
  EXPECT_EQ(c.journal, root_ + "/ALARMS/journal.log");
  EXPECT_EQ(c.client_id.rfind("ksp_bridge-", 0), 0u);

  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--base", "site/+"},
                                             {"--base", "a//b"},
                                             {"--client-id", "a/b"},
                                             {"--qos", "3"},
                                             {"--cert-file", "c.pem"},
                                             {"--reconnect-min", "10", "--reconnect-max", "5"},
                                             {"--nonsense"}}) {
    bridge::BridgeConfig d;
    EXPECT_EQ(parse(bad, &d, &error), -1) << bad[0];
  }
}

}  // namespace
