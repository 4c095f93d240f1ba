// ksp_web: the plant page. Serves a read-only live view of the server's
// devices, channel values and statuses, alarms and trends to browsers, over
// HTTP(S) with Server-Sent Events. It reads the same tables and alarm
// journal as ksp_bridge, through the bridge's pieces, but is a program of
// its own: the page's exposure to browsers is kept apart from the broker
// connection, and a crash or a load in one does not stop the other.
//
// One main loop waits on the table signals, the alarm journal, the
// scanners' pidfds, the server's tables and the termination signals; the
// HTTP thread serves what the loop keeps in LiveState. When the server
// makes its tables anew, the program starts itself afresh against them
// (as the bridge does); browsers reconnect and take a snapshot.
// Exit status: 0 stopped, 1 failed, 2 usage, 3 could not start again.
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alarm_feed.h"
#include "bridge_log.h"
#include "channel_watch.h"
#include "device_state.h"
#include "dm/alarm_message.h"
#include "dm/paths.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "dm/timestamp.h"
#include "ksp_cli.h"
#include "live_state.h"
#include "payload.h"
#include "process_signals.h"
#include "server_follow.h"
#include "web_server.h"

namespace {

using namespace bridge;
using nlohmann::json;

// run()'s answer when the server made its tables anew.
constexpr int kStartAfresh = -1;

struct WebConfig {
  web::ServerSettings server;
  web::LiveLimits limits;
  std::string journal;
};

int64_t unix_ms(uint64_t filetime) {
  const timespec t = dm_FileTimeToUnix(filetime);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

json limit(float v) { return std::isfinite(v) ? json(shortest_double(v)) : json(nullptr); }

std::string text_of(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

class Page {
 public:
  Page(const WebConfig& c, web::LiveState& live, const std::string& position_file)
      : c_(c), live_(live), feed_(c.journal, position_file, 10000) {}

  int start(std::string* error) {
    if (server_.start(error) != 0 || watch_.attach(getpid(), error) != 0) return -1;
    states_ = std::make_unique<DeviceStates>(watch_.devices());
    if (feed_.start(error) != 0) return -1;
    read_journal_tail();
    channels(true);
    devices(true);
    return 0;
  }

  int run(const ProcessSignals& signals) {
    for (;;) {
      std::vector<pollfd> fds = {{signals.signal_fd(), POLLIN, 0},
                                 {signals.wake_fd(), POLLIN, 0},
                                 {feed_.fd(), POLLIN, 0},
                                 {server_.fd(), POLLIN, 0}};
      for (int fd : states_->pidfds()) fds.push_back({fd, POLLIN, 0});
      // A comment line on idle streams every 15 s.
      const int ready = poll(fds.data(), fds.size(), server_.poll_timeout(15000));
      if (ready < 0) {
        if (errno == EINTR) continue;
        log_line("ERROR", "poll: %s", strerror(errno));
        return 1;
      }
      if (ready == 0) live_.heartbeat();
      if (fds[0].revents) return 0;
      if (server_.went_away(fds[3].revents)) live_.server(false);
      switch (server_.next(fds[3].revents, ready == 0)) {
        case ServerFollow::Next::kEnd:
          return 3;
        case ServerFollow::Next::kStartAfresh:
          return kStartAfresh;
        case ServerFollow::Next::kWait:
          break;
      }
      if (ready == 0) continue;
      if (fds[1].revents && !server_.away()) {
        signals.drain_wakes();
        channels(false);
        for (const DeviceInfo& d : watch_.devices()) states_->count_reads(d.index, watch_.newest_reading(d.index));
        devices(false);
      }
      if (fds[2].revents) {
        feed_.read_new();
        take_journal();
      }
      bool ended = false;
      for (size_t i = 4; i < fds.size(); ++i) ended = ended || fds[i].revents;
      if (ended) devices(false);
    }
  }

  void stop() { watch_.detach(); }

 private:
  std::string channel_json(const ChannelReading& r, const std::string& key, uint64_t now) {
    json j = json::parse(channel_payload(r, now), nullptr, false);
    if (!j.is_object()) j = json::object();
    j["key"] = key;
    j["id"] = r.id();
    j["device"] = watch_.devices()[static_cast<size_t>(r.device)].name;
    j["digital"] = r.info().digital;
    j["ms"] = unix_ms(r.filetime ? r.filetime : now);
    if (!r.info().digital)
      j["limits"] = {{"high_alarm", limit(r.info().high_alarm)},
                     {"low_alarm", limit(r.info().low_alarm)},
                     {"high_warning", limit(r.info().high_warning)},
                     {"low_warning", limit(r.info().low_warning)}};
    return text_of(j);
  }

  void channels(bool all) {
    const uint64_t now = dm_FileTimeNow();
    for (const ChannelReading& r : watch_.collect(all)) {
      const std::string key = watch_.devices()[static_cast<size_t>(r.device)].name + "/" + r.id();
      auto order = order_.find(key);
      if (order == order_.end()) order = order_.emplace(key, static_cast<int>(order_.size())).first;
      const bool valid = (r.status & DM_ST_INVALID) == 0 && r.info().enabled;
      const float value = r.info().digital ? ((r.status & DM_ST_SIGCHANGE) ? 1.0f : 0.0f) : r.value;
      live_.channel(order->second, key, channel_json(r, key, now), unix_ms(r.filetime ? r.filetime : now), value,
                    valid);
    }
  }

  void devices(bool all) {
    std::vector<int> changed = states_->refresh(all);
    const uint64_t now = dm_FileTimeNow();
    // The scan figures move at every pass: a device whose newest reading
    // moved goes out too, so its last pass time stays current.
    for (const DeviceInfo& d : watch_.devices()) {
      const uint64_t read = states_->figures(d.index).last_read;
      if (last_read_.size() <= static_cast<size_t>(d.index)) last_read_.resize(static_cast<size_t>(d.index) + 1, 0);
      if (read != last_read_[static_cast<size_t>(d.index)]) {
        last_read_[static_cast<size_t>(d.index)] = read;
        if (std::find(changed.begin(), changed.end(), d.index) == changed.end()) changed.push_back(d.index);
      }
    }
    void* table = dm_OpenSharedTable("dm_device");
    for (int index : changed) {
      const DeviceInfo& d = watch_.devices()[static_cast<size_t>(index)];
      const DeviceState& s = states_->state(index);
      const ScanFigures& f = states_->figures(index);
      json j = json::parse(state_payload(d, s, now), nullptr, false);
      if (!j.is_object()) j = json::object();
      bool busy = false;
      if (table) {
        dm_LockTable(table);
        if (index < dm_DeviceCount()) busy = dm_DeviceAt(index)->CommandInProgress != 0;
        dm_UnlockTable(table);
      }
      // Initialised: the configuration loaded and no initialisation or
      // command in progress, as `kspctl devices` shows INIT.
      j["initialised"] = s.running && s.loaded && !busy;
      j["scan_ms"] = f.scan_ms;
      j["last_pass"] = f.last_read ? json(utc_text(f.last_read)) : json(nullptr);
      j["alarms"] = watch_.active_alarms(index);
      j["warnings"] = watch_.active_warnings(index);
      live_.device(index, d.name, text_of(j));
    }
  }

  std::string journal_json(const AlarmEntry& e) {
    const std::string channel = journal_channel(e.line);
    const std::string prefix = channel.substr(0, 2);
    const int number = channel.size() > 2 ? atoi(channel.c_str() + 2) : 0;
    const int device = watch_.device_of(prefix);
    const std::string name = device >= 0 ? watch_.devices()[static_cast<size_t>(device)].name : "server";
    return alarm_payload(e.line, name, watch_.info(prefix, number), JournalPosition{e.inode, e.start_offset, e.seq});
  }

  // The lines the feed has read are shown and let go at once: the page
  // keeps no delivery position of its own.
  void take_journal() {
    while (const AlarmEntry* e = feed_.next_unsent()) {
      const std::string payload = journal_json(*e);
      if (!payload.empty()) live_.journal(payload);
      const int mid = --next_mid_;
      feed_.mark_sent(mid);
      feed_.acknowledged(mid);
    }
  }

  // The journal's last lines before the feed's start position, so a page
  // opened now shows the recent ones.
  void read_journal_tail() {
    struct stat st {};
    if (stat(c_.journal.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != feed_.position_inode()) return;
    std::ifstream in(c_.journal, std::ios::binary);
    const uint64_t end = feed_.position();
    const uint64_t from = end > 256 * 1024 ? end - 256 * 1024 : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string text(static_cast<size_t>(end - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    std::vector<std::string> lines;
    size_t at = from == 0 ? 0 : text.find('\n') + 1;  // a line cut at `from` is passed over
    while (at < text.size()) {
      const size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    const size_t first = lines.size() > c_.limits.journal_lines ? lines.size() - c_.limits.journal_lines : 0;
    for (size_t i = first; i < lines.size(); ++i) {
      AlarmEntry e;
      e.inode = feed_.position_inode();
      e.line = lines[i];
      const std::string payload = journal_json(e);
      if (!payload.empty()) live_.journal(payload);
    }
  }

  const WebConfig& c_;
  web::LiveState& live_;
  ServerFollow server_{"the page", "waiting for it"};
  ChannelWatch watch_;
  std::unique_ptr<DeviceStates> states_;
  AlarmFeed feed_;
  std::map<std::string, int> order_;
  std::vector<uint64_t> last_read_;
  int next_mid_ = 0;
};

// 1 --help/--version, 0 go on, -1 usage error in `error`... by ksp_cli.
int parse(int argc, char** argv, WebConfig* c) {
  CLI::App app{"ksp_web - a read-only live page of the server's devices, values, alarms and trends for browsers"};
  app.set_config("--config", "", "configuration file (INI/TOML: one `name = value` per setting)");
  app.add_option("--address", c->server.address,
                 "address to listen on (default 127.0.0.1; beyond loopback TLS and an authentication are needed)");
  app.add_option("--port", c->server.port, "port (0: any free port)")->check(CLI::Range(0, 65535));
  app.add_option("--tls-cert", c->server.tls_cert, "server certificate (chain), PEM: turns TLS on");
  app.add_option("--tls-key", c->server.tls_key, "server key, PEM");
  app.add_option("--client-ca", c->server.client_ca, "CA whose client certificates are let in (TLS)");
  app.add_option("--password-file", c->server.password_file,
                 "users and crypt(3) password hashes, user:hash a line (TLS; `openssl passwd -6` makes a hash)");
  app.add_option("--journal", c->journal, "alarm journal to follow (default <root>/ALARMS/journal.log)");
  app.add_option("--journal-lines", c->limits.journal_lines, "journal lines a page shows")
      ->check(CLI::Range(static_cast<size_t>(1), static_cast<size_t>(10000)));
  app.add_option("--history", c->limits.history_points, "samples kept per channel for the trends")
      ->check(CLI::Range(static_cast<size_t>(2), static_cast<size_t>(1000000)));
  app.add_option("--event-ring", c->limits.event_ring, "events kept so that a browser resumes its stream")
      ->check(CLI::Range(static_cast<size_t>(16), static_cast<size_t>(10000000)));
  app.add_option("--stream-queue", c->limits.stream_queue,
                 "events waiting for one browser at most; a browser that falls further behind is dropped")
      ->check(CLI::Range(static_cast<size_t>(16), static_cast<size_t>(1000000)));
  app.add_option("--max-streams", c->limits.max_streams, "browsers streaming at once")
      ->check(CLI::Range(static_cast<size_t>(1), static_cast<size_t>(200)));
  ksp::cli_setup(app, "KSP_REGISTRY (the root folder and product name), KSP_INSTANCE (the server's tables).");
  const int r = ksp::cli_parse(app, argc, argv);
  if (r >= 0) return r == 0 ? 1 : r;
  if (const std::string problem = web::exposure_problem(c->server); !problem.empty()) {
    fprintf(stderr, "ksp_web: %s\nRun with --help for more information.\n", problem.c_str());
    return 2;
  }
  if (c->journal.empty()) c->journal = std::string(dm_GetRootFolder()) + "/ALARMS/journal.log";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  WebConfig config;
  const int r = parse(argc, argv, &config);
  if (r == 1) return 0;
  if (r != 0) return r;

  ProcessSignals signals;
  if (signals.start() != 0) return 1;
  // The journal feed keeps a read position; the page needs none across
  // starts, so it lives in a private folder removed at the end.
  char folder[] = "/tmp/ksp_web.XXXXXX";
  if (!mkdtemp(folder)) {
    log_line("ERROR", "cannot make a private folder in /tmp: %s", strerror(errno));
    return 1;
  }
  const std::string position = std::string(folder) + "/alarm_position";
  int status = 0;
  int listened_on = 0;
  {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    web::LiveState live(config.limits, static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    web::WebServer server(live);
    Page page(config, live, position);
    std::string error;
    if (page.start(&error) != 0) {
      log_line("ERROR", "%s", error.c_str());
      status = 1;
    } else if (server.start(config.server, &error) != 0) {
      log_line("ERROR", "%s", error.c_str());
      status = 1;
    } else {
      listened_on = server.port();
      log_line("INFO", "the plant page on %s://%s:%d/", config.server.tls_cert.empty() ? "http" : "https",
               config.server.address.c_str(), listened_on);
      status = page.run(signals);
    }
    server.stop();
    page.stop();
  }
  signals.stop_table_signals();
  unlink(position.c_str());
  rmdir(folder);
  if (status != kStartAfresh) return status;
  signals.close_fds();
  // A page on any free port keeps the one it was given: the browsers that
  // show it find the new image there.
  return bridge::start_afresh(bridge::afresh_arguments(argc, argv, "--port", config.server.port, listened_on));
}
