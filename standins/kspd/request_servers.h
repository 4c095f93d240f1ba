// Every transport on which kspd answers requests, started and stopped
// together, and their command-line options.
#pragma once
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace kspd {

class RequestService;
class LocalSocketServer;

struct RequestOptions {
  bool local_socket = true;
};

void add_request_options(CLI::App& app, RequestOptions* options);

class RequestServers {
 public:
  RequestServers();
  ~RequestServers();
  // Starts the transports; one that cannot start is logged and left out.
  void start(RequestService& service, const RequestOptions& options);
  void stop();

 private:
  std::unique_ptr<LocalSocketServer> local_;
};

}  // namespace kspd
