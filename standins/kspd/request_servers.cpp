#include "request_servers.h"

#include <CLI/CLI.hpp>

#include "local_socket_server.h"
#include "log.h"
#include "request_service.h"

namespace kspd {

void add_request_options(CLI::App& app, RequestOptions* options) {
  app.add_flag("!--no-local-socket", options->local_socket, "do not answer requests on the local socket");
}

RequestServers::RequestServers() = default;
RequestServers::~RequestServers() { stop(); }

void RequestServers::start(RequestService& service, const RequestOptions& options) {
  std::string error;
  if (options.local_socket) {
    local_ = std::make_unique<LocalSocketServer>(service);
    if (local_->start(&error) != 0) {
      log_line("ERROR", "no requests on the local socket: %s", error.c_str());
      local_.reset();
    }
  }
}

void RequestServers::stop() {
  if (local_) local_->stop();
  local_.reset();
}

}  // namespace kspd
