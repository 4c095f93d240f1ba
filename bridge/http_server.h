// A small HTTP server (libmicrohttpd, its own thread) that answers
// GET /metrics with the text that `render` returns; every other path is
// 404 and every other method 405.
#pragma once
#include <functional>
#include <string>

struct MHD_Daemon;

namespace bridge {

class HttpServer {
 public:
  explicit HttpServer(std::function<std::string()> render) : render_(std::move(render)) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Listens on address:port (port 0: any free port). 0, or -1 with `error`.
  int start(const std::string& address, int port, std::string* error);
  int port() const { return port_; }
  void stop();

 private:
  std::function<std::string()> render_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace bridge
