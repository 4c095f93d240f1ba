// kspctl's sub-commands that go through the server's request service (the
// request client), and its global --server option.
#pragma once
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kspctl {

struct RequestArgs {
  std::string server;  // --server; empty = the default server
  std::string text;    // request
  std::string device;  // enable, disable, reconfigure, initialise, reset
  bool pause_loggers = false;
  bool verbose = false;  // the client's trace lines to standard error
  std::string cert_folder;  // make-certs
  std::vector<std::string> cert_hosts;
  int cert_days = 825;
};

void add_request_commands(CLI::App& app, RequestArgs* args);
// Runs the request sub-command that was given: its exit code, or -1 when
// none of them was.
int run_request_command(const CLI::App& app, const RequestArgs& args);
// "devices" over the request service of --server.
int remote_device_list(const RequestArgs& args);

}  // namespace kspctl
