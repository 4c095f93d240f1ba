// kspctl: reads the server's shared tables and sends signals, as an
// operator's command-line client of the stand-in server.
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <fstream>
#include <iostream>

#include "dm/paths.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "request_commands.h"
#include "table_view.h"

namespace {

DeviceRecord* find_device(const std::string& which) {
  if (dm_AttachDeviceTable() != 0) return nullptr;
  for (int i = 0; i < dm_DeviceCount(); ++i) {
    DeviceRecord* d = dm_DeviceAt(i);
    std::string folder(d->DeviceName, strnlen(d->DeviceName, sizeof d->DeviceName));
    if (strcasecmp(folder.c_str(), which.c_str()) == 0 || std::to_string(d->DeviceNumber) == which) return d;
  }
  return nullptr;
}

int signal_code(const std::string& name) {
  static const struct {
    const char* name;
    int code;
  } kCodes[] = {{"stop", 31}, {"scan", 300}, {"reconfigure", 302}, {"reset", 303}, {"initialise", 304}};
  for (const auto& c : kCodes)
    if (name == c.name) return c.code;
  return 0;
}

std::string file_text(const std::string& path, size_t tail_lines) {
  std::ifstream in(path);
  if (!in) return "";
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  size_t from = tail_lines && lines.size() > tail_lines ? lines.size() - tail_lines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// Redraws the table whenever its values change, until `count` redraws
// (0 = for ever).
int watch(const std::string& prefix, int interval_ms, int count) {
  std::string last;
  for (int shown = 0; count == 0 || shown < count;) {
    std::string now = kspctl::channel_table(prefix, 0, 0);
    if (now != last) {
      if (isatty(STDOUT_FILENO)) std::cout << "\033[H\033[2J";
      std::cout << now << std::flush;
      last = now;
      ++shown;
    }
    poll(nullptr, 0, interval_ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kspctl - look at the stand-in server's tables and signal its devices"};
  app.require_subcommand(1);
  app.add_subcommand("devices", "list the devices with their state and driver error");
  app.add_subcommand("errors", "show the driver error table");
  std::string prefix;
  int first = 0, last = 0, interval = 500, count = 0, lines = 20;
  auto* table = app.add_subcommand("table", "show the channels of a table (AI, DI ...)");
  table->add_option("prefix", prefix)->required();
  table->add_option("--first", first);
  table->add_option("--last", last);
  auto* w = app.add_subcommand("watch", "redraw a table's channels as they change");
  w->add_option("prefix", prefix)->required();
  w->add_option("--interval", interval, "milliseconds between looks")->check(CLI::Range(10, 60000));
  w->add_option("--count", count, "stop after this many redraws (0 = never)");
  app.add_subcommand("alarms", "show the active alarms");
  auto* journal = app.add_subcommand("journal", "show the last alarm messages");
  journal->add_option("--lines", lines);
  std::string device, what;
  auto* sig = app.add_subcommand("signal", "send stop, scan, reconfigure, reset or initialise to a device");
  sig->add_option("device", device, "device folder name (IMP_1) or number")->required();
  sig->add_option("what", what)->required()->check(CLI::IsMember({"stop", "scan", "reconfigure", "reset", "initialise"}));
  std::string reference, value;
  auto* set = app.add_subcommand("set", "write a requested value or state into a channel, as a SCADA client does");
  set->add_option("channel", reference, "table prefix and channel number (AO3)")->required();
  set->add_option("value", value, "the value; for a digital channel 0, 1, low, high, off or on")->required();
  kspctl::RequestArgs request_args;
  kspctl::add_request_commands(app, &request_args);
  CLI11_PARSE(app, argc, argv);
  if (int rc = kspctl::run_request_command(app, request_args); rc >= 0) return rc;

  std::string alarms = std::string(dm_GetRootFolder()) + "/ALARMS";
  if (app.got_subcommand("devices") && !request_args.server.empty()) {
    return kspctl::remote_device_list(request_args);
  } else if (app.got_subcommand("devices")) {
    std::cout << kspctl::device_list();
  } else if (app.got_subcommand("errors")) {
    std::cout << kspctl::error_list();
  } else if (app.got_subcommand("table")) {
    std::cout << kspctl::channel_table(prefix, first, last);
  } else if (app.got_subcommand("watch")) {
    return watch(prefix, interval, count);
  } else if (app.got_subcommand("alarms")) {
    std::string text = file_text(alarms + "/active.log", 0);
    std::cout << (text.empty() ? "no active alarms\n" : text);
  } else if (app.got_subcommand("journal")) {
    std::cout << file_text(alarms + "/journal.log", static_cast<size_t>(lines));
  } else if (app.got_subcommand("set")) {
    std::string message;
    int rc = kspctl::write_channel(reference, value, &message);
    (rc == 0 ? std::cout : std::cerr) << (rc == 0 ? "" : "kspctl: ") << message << "\n";
    return rc == 0 ? 0 : 1;
  } else if (app.got_subcommand("signal")) {
    DeviceRecord* d = find_device(device);
    if (!d) {
      std::cerr << "kspctl: no device " << device << " in the device table\n";
      return 1;
    }
    if (!d->Running || d->ProcessId <= 0) {
      std::cerr << "kspctl: device " << device << " has no running scanner\n";
      return 1;
    }
    if (dm_SendSignal(d->ProcessId, signal_code(what)) != 0) {
      std::cerr << "kspctl: cannot signal pid " << d->ProcessId << ": " << strerror(errno) << "\n";
      return 1;
    }
    std::cout << "sent " << what << " (" << signal_code(what) << ") to pid " << d->ProcessId << "\n";
  }
  return 0;
}
