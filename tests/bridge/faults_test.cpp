// The bridge under the faults of a plant's life, with the real broker,
// kspd and the simulator: retained and malformed write requests, the alarm
// journal rotated while the bridge is stopped or running, a broker that
// stalls, a server that restarts, values that must read back as their float.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bridge_world.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "process.h"
#include "small_disk.h"
#include "dm/timestamp.h"
#include "history_store.h"

namespace bridgetest {
namespace {

class BridgeFaults : public BridgeWorld {
 protected:
  // The bridge's presence message saying `online`.
  std::function<bool(const Message&)> presence(bool online) const {
    return [this, online](const Message& m) {
      return m.topic.rfind(base_ + "/bridge/", 0) == 0 && m.payload.is_object() && m.payload.contains("online") &&
             m.payload["online"] == online;
    };
  }
  // The device table read afresh: IMP_1's scanner runs and has loaded.
  bool device_running() {
    size_t length = 0;
    void* t = dm_ShmOpen("dm_device", &length);
    if (!t) return false;
    bool running = false;
    if (length >= sizeof(TableHeader) + 4 + sizeof(DeviceRecord)) {
      const auto* d = reinterpret_cast<const DeviceRecord*>(dm_TableData(t) + 4);
      running = d->Running && d->Loaded;
    }
    munmap(t, length);
    return running;
  }
  std::string journal() const { return root_ + "/ALARMS/journal.log"; }
  std::string set_topic(const std::string& channel) const { return base_ + "/IMP_1/" + channel + "/set"; }

  // A sample of the metrics endpoint, -1 when it is not there.
  double metric(const std::string& series) { return metrics({series})[0]; }
  // Several series from one look at /metrics, so they show the same moment
  // (-1 for one that is not there).
  std::vector<double> metrics(const std::vector<std::string>& series) {
    std::vector<double> out(series.size(), -1);
    std::istringstream in(curl());
    std::string line;
    while (std::getline(in, line))
      for (size_t i = 0; i < series.size(); ++i)
        if (line.compare(0, series[i].size() + 1, series[i] + " ") == 0)
          out[i] = strtod(line.c_str() + series[i].size() + 1, nullptr);
    return out;
  }

  struct Line {
    uint64_t offset;
    std::string text;
  };
  static std::vector<Line> lines_of(const std::string& file) {
    std::vector<Line> out;
    std::istringstream in(ksptest::read_file(file));
    uint64_t at = 0;
    for (std::string line; std::getline(in, line); at += line.size() + 1) out.push_back({at, line});
    return out;
  }
  static uint64_t inode_of(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  }
  // The bridge's kept alarm position: inode and offset.
  std::pair<uint64_t, uint64_t> kept_position() {
    std::istringstream in(ksptest::read_file(root_ + "/BRIDGE/alarm_position"));
    std::pair<uint64_t, uint64_t> p{0, 0};
    in >> p.first >> p.second;
    return p;
  }
  bool alarm_at(int subscriber, uint64_t inode, const Line& line) {
    return wait_message(
        subscriber,
        [&](const Message& m) {
          return m.payload.is_object() && m.payload.value("journal_inode", uint64_t{0}) == inode &&
                 m.payload.value("journal_offset", ~uint64_t{0}) == line.offset &&
                 line.text.find("\tchannel=" + m.payload.value("channel", std::string("?")) + "\t") !=
                     std::string::npos;
        },
        nullptr, 30000);
  }
  // Waits until the journal has `more` lines beyond offset `from`.
  bool journal_grows(const std::string& file, uint64_t from, size_t more) {
    return ksptest::eventually(
        [&] {
          size_t n = 0;
          for (const Line& l : lines_of(file)) n += l.offset >= from;
          return n >= more;
        },
        40000);
  }
};

TEST_F(BridgeFaults, ARetainedWriteRequestIsIgnoredAndCountedAndClearingItIsNoRefusal) {
  const int errors = subscribe(base_ + "/+/error");
  // A setpoint someone published retained, long ago.
  publish_with(set_topic("AI81"), {"-r", "-m", "1.5"});
  start_bridge({"--allow-set", "AI81"});
  const std::string retained = "ksp_bridge_set_requests_total{result=\"retained\"}";
  ASSERT_TRUE(ksptest::eventually([&] { return metric(retained) == 1; })) << bridge_log();
  EXPECT_NE(table_value("AI", 81), 1.5f);
  // A live request is written; a restarted bridge does not undo it.
  publish(set_topic("AI81"), "2.5");
  ASSERT_TRUE(ksptest::eventually([&] { return table_value("AI", 81) == 2.5f; })) << bridge_log();
  stop_bridge();
  start_bridge({"--allow-set", "AI81"});
  ASSERT_TRUE(ksptest::eventually([&] { return metric(retained) == 1; })) << bridge_log();
  EXPECT_EQ(table_value("AI", 81), 2.5f);
  EXPECT_EQ(metric("ksp_bridge_set_requests_total{result=\"written\"}"), 0);
  // Clearing the retained message (an empty one) is not a request; the
  // refusal of the request after it shows the bridge has seen both.
  publish_with(set_topic("AI81"), {"-r", "-n"});
  publish(set_topic("AI81"), "abc");
  ASSERT_TRUE(wait_message(errors, [](const Message& m) { return m.payload.value("request", "") == "abc"; }));
  for (const Message& m : messages(errors)) EXPECT_NE(m.payload.value("request", "?"), "") << m.text;
  EXPECT_EQ(metric("ksp_bridge_set_requests_total{result=\"refused\"}"), 1);
}

TEST_F(BridgeFaults, WriteRequestsAreBareDecimalNumbersInsideTheChannelsRange) {
  const int errors = subscribe(base_ + "/+/error");
  start_bridge({"--allow-set", "AI81"});
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("taking write requests") != std::string::npos; }));
  ksptest::write_file(path("nul.bin"), std::string("3\0junk", 6));
  const struct {
    std::vector<std::string> options;
    std::string request;  // as the refusal shows it
    std::string reason;   // a part of the refusal's reason
  } refused[] = {
      {{"-m", "0x10"}, "0x10", "not a value"},
      {{"-f", path("nul.bin")}, std::string("3\0junk", 6), "not a value"},
      {{"-m", "150"}, "150", "outside the channel's range"},  // the valve's range is -100 .. 100
      {{"-m", "{\"value\": -100.5}"}, "{\"value\": -100.5}", "outside the channel's range"},
      {{"-m", "{\"value\": true}"}, "{\"value\": true}", "for digital channels"},
      {{"-m", "{\"value\": \"12.5\"}"}, "{\"value\": \"12.5\"}", "without quotes"},
      {{"-m", "\"5\""}, "\"5\"", "without quotes"},
      {{"-m", "1e999"}, "1e999", "too large"},
      {{"-n"}, "", "empty request"},  // not retained: a request, not a clearing
  };
  for (const auto& r : refused) publish_with(set_topic("AI81"), r.options);
  publish(set_topic("AI81"), "-2.5");
  ASSERT_TRUE(ksptest::eventually([&] { return table_value("AI", 81) == -2.5f; })) << bridge_log();
  for (const auto& r : refused) {
    Message m;
    EXPECT_TRUE(wait_message(
        errors, [&](const Message& x) { return x.payload.value("request", "?") == r.request; }, &m, 10000))
        << r.options.back();
    EXPECT_NE(m.payload.value("error", std::string()).find(r.reason), std::string::npos) << m.text;
  }
  EXPECT_EQ(metric("ksp_bridge_set_requests_total{result=\"written\"}"), 1);
}

TEST_F(BridgeFaults, AJournalRotatedWhileTheBridgeIsStoppedIsFinishedFirst) {
  const int alarms = subscribe(base_ + "/+/alarms", true);
  start_bridge();
  // The square wave on AI42 raises and clears an alarm every 5 s.
  ASSERT_TRUE(wait_message(alarms, [](const Message& m) { return m.payload.is_object(); }, nullptr, 40000));
  stop_bridge();
  const auto [inode, offset] = kept_position();
  ASSERT_EQ(inode, inode_of(journal()));
  // Alarms while the bridge is away, then the rotation, then more.
  ASSERT_TRUE(journal_grows(journal(), offset, 2));
  std::filesystem::rename(journal(), journal() + ".1");
  ASSERT_TRUE(journal_grows(journal(), 0, 1));
  start_bridge();
  std::vector<Line> missed;
  for (const Line& l : lines_of(journal() + ".1"))
    if (l.offset >= offset) missed.push_back(l);
  ASSERT_GE(missed.size(), 2u);
  for (const Line& l : missed) EXPECT_TRUE(alarm_at(alarms, inode, l)) << l.text << "\n" << bridge_log();
  EXPECT_TRUE(alarm_at(alarms, inode_of(journal()), lines_of(journal()).front())) << bridge_log();
  EXPECT_EQ(metric("ksp_bridge_alarm_journal_gaps_total"), 0);
}

TEST_F(BridgeFaults, AJournalRotatedWhileTheBridgeRunsIsReadToItsEndFirst) {
  const int alarms = subscribe(base_ + "/+/alarms", true);
  start_bridge({"--keepalive", "120"});
  ASSERT_TRUE(wait_message(alarms, [](const Message& m) { return m.payload.is_object(); }, nullptr, 40000));
  // The bridge stands still while alarms come and the journal is rotated:
  // it learns of both at once when it goes on.
  ASSERT_EQ(kill(bridge_, SIGSTOP), 0);
  const uint64_t inode = inode_of(journal());
  const auto [kept_inode, offset] = kept_position();
  ASSERT_EQ(kept_inode, inode);
  const uint64_t size = std::filesystem::file_size(journal());
  ASSERT_TRUE(journal_grows(journal(), size, 1));
  std::filesystem::rename(journal(), journal() + ".1");
  ASSERT_TRUE(journal_grows(journal(), 0, 1));
  ASSERT_EQ(kill(bridge_, SIGCONT), 0);
  for (const Line& l : lines_of(journal() + ".1")) {
    if (l.offset >= offset) {
      EXPECT_TRUE(alarm_at(alarms, inode, l)) << l.text << "\n" << bridge_log();
    }
  }
  EXPECT_TRUE(alarm_at(alarms, inode_of(journal()), lines_of(journal()).front())) << bridge_log();
}

TEST_F(BridgeFaults, AStalledBrokerHoldsABoundedValueQueueThatKeepsTheNewest) {
  const int values = subscribe(base_ + "/IMP_1/#");
  // QoS 1: a value stays in the connection until the broker acknowledges it.
  start_bridge({"--qos", "1", "--value-queue", "3", "--keepalive", "120"});
  ASSERT_TRUE(wait_message(values, [&](const Message& m) { return m.topic == base_ + "/IMP_1/AI42"; }));
  EXPECT_EQ(metric("ksp_bridge_value_queue_limit"), 3);
  auto handed = [&] {
    return metric("ksp_bridge_messages_published_total{kind=\"value\"}") +
           metric("ksp_bridge_messages_published_total{kind=\"state\"}");
  };
  ASSERT_EQ(kill(broker_, SIGSTOP), 0);
  const double handed_at_stall = handed();
  // Replacements before the stall (the snapshot drains through a queue of
  // 3) do not count: those after it stay waiting.
  const double replaced_at_stall = metric("ksp_bridge_values_replaced_total");
  // The passes go on (the status rows' counters change at every one):
  // newer messages replace the waiting ones of their channel.
  double length = 0;
  EXPECT_TRUE(ksptest::eventually(
      [&] { return metric("ksp_bridge_values_replaced_total") >= replaced_at_stall + 10; }, 40000));
  length = metric("ksp_bridge_value_queue_length");
  // At most the limit in the connection, and one per topic waiting.
  EXPECT_LE(length, 3) << length;
  const double waiting = metric("ksp_bridge_values_waiting");
  EXPECT_GT(waiting, 0);
  EXPECT_LE(waiting, 60) << waiting;
  // Only what went into the connection counts as published: at most the
  // limit more (the acknowledgements on their way when the broker stopped),
  // never the replaced ones.
  EXPECT_LE(handed() - handed_at_stall, 3);
  kill(broker_, SIGCONT);
  const size_t before = messages(values).size();
  EXPECT_TRUE(ksptest::eventually([&] { return messages(values).size() > before + 10; }, 30000)) << bridge_log();
  EXPECT_EQ(metric("ksp_bridge_broker_connects_total"), 1);
}

TEST_F(BridgeFaults, RidesOutAServerRestart) {
  const int live = subscribe(base_ + "/#");
  start_bridge({"--allow-set", "AI81"});
  ASSERT_TRUE(wait_message(live, presence(true)));
  kill(server_, SIGTERM);
  ksptest::wait_exit(server_, 20000);
  server_ = -1;
  // Offline while the server is away, and still there.
  ASSERT_TRUE(wait_message(live, presence(false), nullptr, 10000)) << bridge_log();
  EXPECT_EQ(waitpid(bridge_, nullptr, WNOHANG), 0);
  const size_t before = messages(live).size();
  server_ = ksptest::spawn(bin_dir() + "/kspd", {"--grace-ms", "5000"}, path("kspd2.log"));
  ASSERT_GT(server_, 0);
  // Online again, with the new server's values and a running device.
  auto after_restart = [&](const std::function<bool(const Message&)>& match) {
    return ksptest::eventually(
        [&] {
          const std::vector<Message> all = messages(live);
          for (size_t i = before; i < all.size(); ++i)
            if (match(all[i])) return true;
          return false;
        },
        60000);
  };
  EXPECT_TRUE(after_restart(presence(true))) << bridge_log();
  EXPECT_TRUE(after_restart([&](const Message& m) {
    return m.topic == base_ + "/IMP_1/AI1" && m.payload.is_object() && m.payload["valid"] == true;
  })) << bridge_log();
  EXPECT_TRUE(after_restart([&](const Message& m) {
    return m.topic == base_ + "/IMP_1/state" && m.payload.is_object() && m.payload["running"] == true;
  })) << bridge_log();
  // Writes reach the new server's tables.
  publish(set_topic("AI81"), "7.5");
  EXPECT_TRUE(ksptest::eventually([&] { return table_value("AI", 81) == 7.5f; })) << bridge_log();
  const int status = stop_bridge();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The server restarts while the bridge is not looking (stopped by the test):
// by the time it looks, the new scanner has long written its device record,
// which moves the device table's times past those of the tables made after
// it. The bridge takes the new set all the same.
TEST_F(BridgeFaults, TakesTheNewTablesHoweverLateItLooksAtThem) {
  const int live = subscribe(base_ + "/#");
  start_bridge();
  ASSERT_TRUE(wait_message(live, presence(true)));
  kill(bridge_, SIGSTOP);
  kill(server_, SIGTERM);
  ksptest::wait_exit(server_, 20000);
  server_ = ksptest::spawn(bin_dir() + "/kspd", {"--grace-ms", "5000"}, path("kspd2.log"));
  ASSERT_GT(server_, 0);
  ASSERT_TRUE(ksptest::eventually([&] { return device_running(); }, 60000)) << ksptest::read_file(path("kspd2.log"));
  // The scanner's writes move the device table's change time once its
  // pages were written back (a file system that keeps no such times for
  // mappings never gets there; the bridge must take the set either way).
  const std::string device = dm_ShmName("dm_device"), event = dm_ShmName("dm_AI_event");
  const bool later = ksptest::eventually(
      [&] {
        const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          fsync(fd);
          close(fd);
        }
        struct stat d {}, e {};
        return stat(device.c_str(), &d) == 0 && stat(event.c_str(), &e) == 0 &&
               (d.st_ctim.tv_sec > e.st_ctim.tv_sec ||
                (d.st_ctim.tv_sec == e.st_ctim.tv_sec && d.st_ctim.tv_nsec > e.st_ctim.tv_nsec));
      },
      20000);
  printf("device table changed after the event table: %s\n", later ? "yes" : "no");
  const size_t before = messages(live).size();
  kill(bridge_, SIGCONT);
  EXPECT_TRUE(ksptest::eventually(
      [&] {
        const std::vector<Message> all = messages(live);
        for (size_t i = before; i < all.size(); ++i)
          if (all[i].topic == base_ + "/IMP_1/AI1" && all[i].payload.is_object() && all[i].payload["valid"] == true)
            return true;
        return false;
      },
      60000))
      << bridge_log();
}

// The server's run folder removed while the server is stopped, as a service
// manager removes a runtime folder: made again, the bridge follows the new
// server into it; left gone, the bridge still ends at once on SIGTERM (its
// signal reader is not woken through the removed folder).
TEST_F(BridgeFaults, FollowsARunFolderMadeAgainAndStopsWhileItIsGone) {
  const std::string run = dm_GetFolder("KSP_RUN");
  for (const bool made_again : {true, false}) {
    SCOPED_TRACE(made_again ? "made again" : "gone");
    const int live = subscribe(base_ + "/#");
    start_bridge();
    ASSERT_TRUE(wait_message(live, presence(true))) << bridge_log();
    const size_t seen = messages(live).size();
    kill(server_, SIGTERM);
    ksptest::wait_exit(server_, 20000);
    server_ = -1;
    ASSERT_TRUE(ksptest::eventually(
        [&] {
          const std::vector<Message> all = messages(live);
          for (size_t i = seen; i < all.size(); ++i)
            if (presence(false)(all[i])) return true;
          return false;
        },
        20000))
        << bridge_log();
    const size_t before = messages(live).size();
    std::filesystem::remove_all(run);
    if (made_again) {
      ASSERT_TRUE(std::filesystem::create_directory(run));
      chmod(run.c_str(), 0770);
      server_ = ksptest::spawn(bin_dir() + "/kspd", {"--grace-ms", "5000"}, path("kspd2.log"));
      ASSERT_GT(server_, 0);
      EXPECT_TRUE(ksptest::eventually(
          [&] {
            const std::vector<Message> all = messages(live);
            for (size_t i = before; i < all.size(); ++i)
              if (all[i].topic == base_ + "/IMP_1/AI1" && all[i].payload.is_object() &&
                  all[i].payload["valid"] == true)
                return true;
            return false;
          },
          60000))
          << bridge_log();
      EXPECT_EQ(waitpid(bridge_, nullptr, WNOHANG), 0) << "the bridge ended";
    }
    const int status = stop_bridge();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << bridge_log();
  }
}

TEST_F(BridgeFaults, ValuesAreTheShortestTextOfTheirFloat) {
  const int live = subscribe(base_ + "/IMP_1/AI141");
  start_bridge();
  ASSERT_EQ(control("signal 0 8 1 {\"signal\":\"constant\",\"value\":3.3}").substr(0, 2), "OK");
  Message m;
  ASSERT_TRUE(wait_message(
      live,
      [](const Message& x) {
        return x.payload.is_object() && x.payload["value"].is_number() &&
               std::fabs(x.payload["value"].get<double>() - 3.3) < 1e-3;
      },
      &m))
      << bridge_log();
  const size_t at = m.text.find("\"value\":") + 8;
  const std::string text = m.text.substr(at, m.text.find_first_of(",}", at) - at);
  const float f = strtof(text.c_str(), nullptr);
  char shortest[32];
  const auto r = std::to_chars(shortest, shortest + sizeof shortest, f);
  std::string expect(shortest, r.ptr);
  if (expect.find_first_of(".e") == std::string::npos) expect += ".0";
  EXPECT_EQ(text, expect) << m.text;
}

TEST_F(BridgeFaults, AWriteWhileTheServerIsDeadIsRefusedAndLeavesTheTableAlone) {
  const int live = subscribe(base_ + "/IMP_1/#");
  start_bridge({"--allow-set", "AI81"});
  ASSERT_TRUE(wait_message(live, [&](const Message& m) {
    return m.topic == base_ + "/IMP_1/state" && m.payload.value("running", false);
  })) << bridge_log();
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("taking write requests") != std::string::npos; }));
  const float before = table_value("AI", 81);
  const size_t seen = messages(live).size();
  // The server dies without removing its tables; its scanner ends with it.
  kill(server_, SIGKILL);
  ksptest::wait_exit(server_, 20000);
  server_ = -1;
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        const std::vector<Message> all = messages(live);
        for (size_t i = seen; i < all.size(); ++i)
          if (all[i].topic == base_ + "/IMP_1/state" && all[i].payload.value("running", true) == false) return true;
        return false;
      },
      30000))
      << bridge_log();
  publish(set_topic("AI81"), std::to_string(before + 1.5f));
  Message refusal;
  ASSERT_TRUE(wait_message(
      live, [&](const Message& m) { return m.topic == base_ + "/IMP_1/error"; }, &refusal, 20000))
      << bridge_log();
  EXPECT_NE(refusal.text.find("not running"), std::string::npos) << refusal.text;
  EXPECT_EQ(table_value("AI", 81), before);
  // A server again, so that its tables are removed at the end.
  server_ = ksptest::spawn(bin_dir() + "/kspd", {"--grace-ms", "5000"}, path("kspd2.log"));
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("starting afresh") != std::string::npos; }, 60000))
      << ksptest::read_file(path("kspd2.log"));
}

// Every failed connection attempt is counted by its kind and logged with
// the reason: nothing listening, a broker that refuses it in its CONNACK.
// The same reason from the same broker is said once a minute at most.
TEST_F(BridgeFaults, FailedConnectionAttemptsAreLoggedWithTheirReasonAndCounted) {
  // A broker that takes no anonymous client.
  broker_conf_ = "allow_anonymous false\n";
  OtherBroker strict{"strict"};
  start_other_broker(&strict);
  ASSERT_FALSE(HasFatalFailure());
  const int nobody = ksptest::free_loopback_port();
  const struct {
    int port;
    const char* kind;
    const char* said;
  } cases[] = {
      {nobody, "unreachable", "Connection refused"},
      {strict.port, "refused", "refused the connection: not authorised (reason code 135)"},
  };
  for (const auto& c : cases) {
    bridge_hosts_ = "127.0.0.1:" + std::to_string(c.port);
    start_bridge();
    const std::string series = std::string("ksp_bridge_broker_connect_failures_total{reason=\"") + c.kind + "\"}";
    ASSERT_TRUE(ksptest::eventually([&] { return metric(series) >= 3; }, 30000)) << c.kind << "\n" << bridge_log();
    const std::string log = bridge_log();
    const std::string said = "broker " + bridge_hosts_ + ": ";
    const size_t first = log.find(said);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(c.said, first), std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << "said more than once:\n" << log;
    EXPECT_EQ(metric("ksp_bridge_broker_connects_total"), 0);
    stop_bridge();
    std::filesystem::remove(path("bridge.log"));
  }
}

// A subscription the broker refuses (here its access control, as a NATS
// node whose stream is not ready refuses one) is not taken for granted:
// logged, shown in /metrics and in the presence, asked for again while
// refused; granted, it is said once and writes are taken.
TEST_F(BridgeFaults, ARefusedWriteSubscriptionIsAskedForAgainUntilGranted) {
  // Mosquitto's dynamic security: anonymous clients may do anything but
  // subscribe to the write requests.
  auto access = [&](bool writes) {
    ksptest::write_file(
        path("dynsec.json"),
        R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true, "subscribe": true,)"
        R"( "unsubscribe": true}, "clients": [], "groups": [{"groupname": "anon", "roles": [{"rolename": "r"}],)"
        R"( "clients": []}], "roles": [{"rolename": "r", "acls": [)" +
            std::string(writes ? "" : R"({"acltype": "subscribePattern", "topic": ")" + base_ +
                                           R"(/+/+/set", "priority": 0, "allow": false})") +
            R"(]}], "anonymousGroup": "anon"})");
  };
  access(false);
  broker_conf_ = "allow_anonymous true\nplugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so\n"
                 "plugin_opt_config_file " + path("dynsec.json") + "\n";
  stop_broker();
  start_broker();
  ASSERT_FALSE(HasFatalFailure());
  const int presence = subscribe(base_ + "/bridge/#");
  start_bridge({"--allow-set", "AI81"});
  const std::string granted = "ksp_bridge_subscription_granted{topic=\"" + base_ + "/+/+/set\"}";
  const std::string refused = "refused the subscription to " + base_ + "/+/+/set";
  auto count = [&](const std::string& what) {
    const std::string log = bridge_log();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // Asked for again while refused.
  ASSERT_TRUE(ksptest::eventually([&] { return count(refused) >= 2; })) << bridge_log();
  EXPECT_EQ(metric(granted), 0);
  EXPECT_EQ(count("taking write requests"), 0u);
  ASSERT_TRUE(wait_message(presence, [](const Message& m) { return m.payload.value("online", false); }));
  for (const Message& m : messages(presence)) EXPECT_FALSE(m.payload.value("writes", true)) << m.text;
  // The broker allows it (started again with the new rules): granted.
  access(true);
  stop_broker();
  start_broker();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ksptest::eventually([&] { return metric(granted) == 1; }, 60000)) << bridge_log();
  EXPECT_TRUE(wait_message(presence, [](const Message& m) { return m.payload.value("writes", false); }));
  publish(set_topic("AI81"), "3.5");
  EXPECT_TRUE(ksptest::eventually([&] { return table_value("AI", 81) == 3.5f; })) << bridge_log();
  // Said once for the connection, not once per subscription.
  EXPECT_EQ(count("taking write requests"), 1u) << bridge_log();
}

// A request published retained while the bridge is subscribed: MQTT 5
// shows its retain flag (ignored, counted); 3.1.1 delivers it without the
// flag, so it is written like any other (as the settings say).
TEST_F(BridgeFaults, ALiveRetainedWriteRequestIsIgnoredWithMqtt5AndWrittenWith311) {
  const struct {
    const char* version;
    const char* value;
    bool written;
  } cases[] = {{"5", "4.5", false}, {"4", "5.5", true}};
  for (const auto& c : cases) {
    start_bridge({"--allow-set", "AI81", "--mqtt-version", c.version});
    ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("taking write requests") != std::string::npos; }))
        << bridge_log();
    const float before = table_value("AI", 81);
    publish_with(set_topic("AI81"), {"-r", "-m", c.value});
    publish(set_topic("AI81"), "{\"value\": true}");  // refused after it: the bridge has seen both
    ASSERT_TRUE(ksptest::eventually([&] { return metric("ksp_bridge_set_requests_total{result=\"refused\"}") == 1; }))
        << bridge_log();
    EXPECT_EQ(table_value("AI", 81), c.written ? strtof(c.value, nullptr) : before) << c.version;
    EXPECT_EQ(metric("ksp_bridge_set_requests_total{result=\"retained\"}"), c.written ? 0 : 1) << c.version;
    publish_with(set_topic("AI81"), {"-r", "-n"});  // cleared for the next case
    stop_bridge();
    std::filesystem::remove(path("bridge.log"));
  }
}

// The alarm payload names its journal file by a fingerprint that stays
// unique when the filesystem gives a deleted journal's inode to the next
// one: the key (journal_file, journal_seq) of every alarm is its own.
TEST_F(BridgeFaults, AlarmKeysStayUniqueWhenARotatedJournalIsDeleted) {
  const int alarms = subscribe(base_ + "/+/alarms", true);
  start_bridge();
  ASSERT_TRUE(wait_message(alarms, [](const Message& m) { return m.payload.is_object(); }, nullptr, 40000));
  stop_bridge();
  // Rotated and deleted while the bridge is away (logrotate's last
  // rotation); the next journal may get the old inode number.
  std::filesystem::rename(journal(), journal() + ".1");
  std::filesystem::remove(journal() + ".1");
  ASSERT_TRUE(journal_grows(journal(), 0, 2));
  start_bridge();
  const uint64_t inode = inode_of(journal());
  ASSERT_TRUE(wait_message(
      alarms, [&](const Message& m) { return m.payload.is_object() && m.payload.value("journal_inode", 0ull) == inode; },
      nullptr, 40000))
      << bridge_log();
  std::map<std::pair<std::string, uint64_t>, std::string> keys;
  std::set<std::string> files;
  for (const Message& m : messages(alarms)) {
    if (!m.payload.is_object()) continue;
    ASSERT_TRUE(m.payload.contains("journal_file")) << m.text;
    const std::string file = m.payload["journal_file"].get<std::string>();
    EXPECT_EQ(file.size(), 16u) << m.text;
    files.insert(file);
    // The same key twice is the same message again (at least once).
    const auto key = std::make_pair(file, m.payload["journal_seq"].get<uint64_t>());
    const std::string what = m.payload.value("time", "") + m.payload.value("channel", "") + m.payload.value("event", "");
    const auto [at, fresh] = keys.emplace(key, what);
    EXPECT_TRUE(fresh || at->second == what) << "two messages with the key " << file << "/" << key.second;
  }
  EXPECT_EQ(files.size(), 2u);
}

// A list of brokers: the one the bridge is on is killed, the bridge goes
// on to the next at once and sends the whole picture there; with every
// broker gone it keeps trying and comes back to the first when it returns.
TEST_F(BridgeFaults, AKilledBrokerIsLeftForTheNextOfTheList) {
  OtherBroker second{"second"};
  start_other_broker(&second);
  ASSERT_FALSE(HasFatalFailure());
  const int on_second = subscribe(base_ + "/#", false, &second);
  start_bridge({"--host", "127.0.0.1:" + std::to_string(second.port)});
  const std::string first_text = "connected to the broker 127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find(first_text) != std::string::npos; })) << bridge_log();
  EXPECT_TRUE(messages(on_second).empty());
  kill(broker_, SIGKILL);
  ksptest::wait_exit(broker_, 10000);
  broker_ = -1;
  // On the second: online, every device state and the channels again.
  EXPECT_TRUE(wait_message(on_second, [&](const Message& m) {
    return m.topic.rfind(base_ + "/bridge/", 0) == 0 && m.payload.value("online", false);
  })) << bridge_log();
  EXPECT_TRUE(wait_message(on_second, [&](const Message& m) {
    return m.topic == base_ + "/IMP_1/state" && m.payload.value("running", false);
  })) << bridge_log();
  EXPECT_TRUE(wait_message(on_second, [&](const Message& m) { return m.topic == base_ + "/IMP_1/AI1"; }))
      << bridge_log();
  EXPECT_EQ(metric("ksp_bridge_broker_connects_total"), 2);
  // Both gone, then the first back on its port: the bridge finds it.
  kill(second.pid, SIGKILL);
  ksptest::wait_exit(second.pid, 10000);
  start_broker();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(ksptest::eventually([&] { return metric("ksp_bridge_broker_connects_total") == 3; }, 30000))
      << bridge_log();
  const size_t at = bridge_log().rfind("connected to the broker");
  EXPECT_EQ(bridge_log().compare(at, first_text.size(), first_text), 0) << bridge_log();
}

// Store and forward bounded by size: a long outage keeps the newest
// changes that fit, drops the oldest and counts them, says so in the log,
// and forwards what it kept once the broker is back.
TEST_F(BridgeFaults, TheStoreSizeBoundDropsTheOldestChangesAndCountsThem) {
  const int values = subscribe(base_ + "/IMP_1/+");
  start_relay();
  start_bridge({"--store-max-size", "48K"});
  ASSERT_TRUE(wait_message(values, [&](const Message& m) { return m.topic == base_ + "/IMP_1/AI42"; }));
  stop_relay();
  ASSERT_TRUE(ksptest::eventually([&] { return metric("ksp_bridge_history_dropped_total{reason=\"size\"}") > 0; },
                                  60000))
      << bridge_log();
  EXPECT_LE(metric("ksp_bridge_history_bytes"), 48 * 1024);
  EXPECT_NE(bridge_log().find("dropped its oldest value changes"), std::string::npos) << bridge_log();
  const size_t before = messages(values).size();
  start_relay();
  ASSERT_TRUE(ksptest::eventually([&] { return metric("ksp_bridge_history_rows") == 0; }, 60000)) << bridge_log();
  // What was kept and not dropped arrived, historical.
  const double kept = metric("ksp_bridge_history_kept_total");
  const double dropped = metric("ksp_bridge_history_dropped_total{reason=\"size\"}");
  size_t historical = 0;
  ASSERT_TRUE(ksptest::eventually([&] {
    historical = 0;
    // Channels only: the alarm messages that waited are historical too.
    for (const Message& m : messages(values))
      if (m.payload.is_object() && m.payload.value("historical", false) && !m.payload.contains("journal_seq"))
        ++historical;
    return static_cast<double>(historical) >= kept - dropped;
  })) << historical << " of " << kept << " - " << dropped;
  // A row dropped while its message was in flight (at most the window of
  // 32) arrives although counted as dropped.
  EXPECT_LE(static_cast<double>(historical), kept - dropped + 32);
  EXPECT_GT(messages(values).size(), before);
}

// The store's folder on a full disk: the failure is logged and shown in
// /metrics, nothing crashes, and live values flow again once the broker
// is back.
TEST_F(BridgeFaults, AFullStoreDiskIsReportedAndLiveValuesGoOnWhenTheBrokerIsBack) {
  ksptest::SmallDisk disk;
  std::string why;
  if (!disk.mount(path("store"), 256 * 1024, &why)) GTEST_SKIP() << "cannot mount a small disk: " << why;
  const int values = subscribe(base_ + "/IMP_1/AI141");
  ASSERT_EQ(control("signal 0 8 1 {\"signal\":\"ramp\",\"value\":0,\"rate\":1}").substr(0, 2), "OK");
  start_relay();
  start_bridge({"--store-folder", path("store")});
  ASSERT_TRUE(wait_message(values, [](const Message&) { return true; })) << bridge_log();
  disk.fill();
  stop_relay();
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        return metric("ksp_bridge_history_failing") == 1 &&
               metric("ksp_bridge_history_dropped_total{reason=\"failed\"}") > 0;
      },
      40000))
      << bridge_log();
  EXPECT_GT(metric("ksp_bridge_history_errors_total"), 0);
  EXPECT_NE(bridge_log().find("cannot keep"), std::string::npos) << bridge_log();
  EXPECT_NE(bridge_log().find("full"), std::string::npos) << bridge_log();
  // The broker back, the disk still full: live values go on.
  const size_t before = messages(values).size();
  start_relay();
  ASSERT_TRUE(ksptest::eventually(
      [&] {
        const std::vector<Message> all = messages(values);
        int live = 0;
        for (size_t i = before; i < all.size(); ++i)
          if (all[i].payload.is_object() && !all[i].payload.value("historical", false)) ++live;
        return live >= 3;
      },
      40000))
      << bridge_log();
  EXPECT_EQ(waitpid(bridge_, nullptr, WNOHANG), 0) << "the bridge ended";
  // Room again: the store takes changes again and says so.
  disk.free_space();
  stop_relay();
  ASSERT_TRUE(ksptest::eventually([&] { return metric("ksp_bridge_history_failing") == 0; }, 40000)) << bridge_log();
  EXPECT_NE(bridge_log().find("takes changes again"), std::string::npos) << bridge_log();
}

// A large backlog (left by an earlier outage): while it drains, the live
// changes wait in memory, so none overtakes the history, and none joins
// the store behind it (a plant that changes faster than the store drains
// would otherwise keep the bridge in its history for good); the backlog
// arrives whole, in order, then the live changes.
TEST_F(BridgeFaults, LiveChangesWaitBehindALargeBacklogUntilItHasGone) {
  constexpr int kBacklog = 20000;
  {
    bridge::HistoryStore store(root_ + "/BRIDGE", 1ull << 30, 86400);
    std::string error, note;
    ASSERT_EQ(store.open(&error, &note), 0) << error;
    const uint64_t start = dm_FileTimeNow() - 3600ull * 10000000;
    for (int batch = 0; batch < kBacklog / 1000; ++batch) {
      std::vector<bridge::HistoryRow> rows;
      for (int i = 0; i < 1000; ++i) {
        bridge::HistoryRow r;
        const int n = batch * 1000 + i;
        r.time = start + static_cast<uint64_t>(n) * 10000;  // a millisecond apart
        r.outlets = bridge::kHistoryJson;
        r.device = "IMP_1";
        r.prefix = "AI";
        r.channel = 141;
        r.value = static_cast<float>(n);
        rows.push_back(r);
      }
      ASSERT_EQ(store.keep(rows, dm_FileTimeNow(), &error), 0) << error;
    }
  }
  const int values = subscribe(base_ + "/IMP_1/+");
  // A channel that changes at every pass while the backlog drains.
  ASSERT_EQ(control("signal 0 8 2 {\"signal\":\"ramp\",\"value\":0,\"rate\":1}").substr(0, 2), "OK");
  start_bridge();
  // Once the history goes out (the bridge is on its broker), the store
  // takes no more changes: those the bridge kept before it connected are
  // the last.
  const std::vector<std::string> series = {"ksp_bridge_history_forwarded_total{kind=\"json\"}",
                                           "ksp_bridge_history_kept_total", "ksp_bridge_history_rows",
                                           "ksp_bridge_history_live_replaced_total{kind=\"json\"}"};
  std::vector<double> at_first;
  ASSERT_TRUE(ksptest::eventually([&] { return (at_first = metrics(series))[0] > 0; }, 60000)) << bridge_log();
  std::vector<double> drained;
  ASSERT_TRUE(ksptest::eventually([&] { return (drained = metrics(series))[2] == 0; }, 180000)) << bridge_log();
  EXPECT_EQ(drained[1], at_first[1]) << "live changes joined the store while its history went out";
  EXPECT_GT(drained[3], 0) << "no live change waited behind the history";
  auto historical = [](const Message& m) { return m.payload.is_object() && m.payload.value("historical", false); };
  auto channel = [&](const Message& m) {
    const std::string last = m.topic.substr(m.topic.rfind('/') + 1);
    return last != "state" && last != "alarms" && last != "error" && !m.payload.contains("journal_seq");
  };
  // Live again after it.
  ASSERT_TRUE(ksptest::eventually([&] {
    const std::vector<Message> all = messages(values);
    bool seen_history = false;
    for (const Message& m : all) {
      seen_history = seen_history || historical(m);
      if (seen_history && channel(m) && !historical(m)) return true;
    }
    return false;
  })) << bridge_log();
  const std::vector<Message> all = messages(values);
  size_t first = all.size(), last = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (historical(all[i]) && channel(all[i])) {
      first = std::min(first, i);
      last = i;
    }
  int backlog = 0, live_between = 0;
  double next = 0;
  for (size_t i = first; i <= last && i < all.size(); ++i) {
    if (!channel(all[i])) continue;
    if (!historical(all[i])) {
      ++live_between;
      continue;
    }
    // The backlog's rows: AI141 with the row number as its value, before
    // every change the bridge kept itself.
    if (all[i].topic == base_ + "/IMP_1/AI141" && backlog < kBacklog) {
      EXPECT_EQ(all[i].payload.value("value", -1.0), next) << all[i].text;
      next += 1;
      ++backlog;
    }
  }
  EXPECT_EQ(backlog, kBacklog);
  EXPECT_EQ(live_between, 0) << "live changes overtook the history";
}

}  // namespace
}  // namespace bridgetest
