#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace bridge {

namespace {

MHD_Result reply(MHD_Connection* c, unsigned code, const std::string& body, const char* type) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (code == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET");
  MHD_Result result = MHD_queue_response(c, code, r);
  MHD_destroy_response(r);
  return result;
}

MHD_Result on_request(void* self, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                      size_t* upload_size, void** state) {
  // The first call for a request only announces it.
  if (*state == nullptr) {
    static int marker;
    *state = &marker;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;  // a body is not wanted: discarded
    return MHD_YES;
  }
  const char* text = "text/plain; charset=utf-8";
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", text);
  if (strcmp(url, "/metrics") != 0) return reply(c, MHD_HTTP_NOT_FOUND, "only /metrics\n", text);
  auto* server = static_cast<std::function<std::string()>*>(self);
  return reply(c, MHD_HTTP_OK, (*server)(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

HttpServer::~HttpServer() { stop(); }

int HttpServer::start(const std::string& address, int port, std::string* error) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    *error = "metrics address " + address + " is not an IPv4 address";
    return -1;
  }
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, static_cast<uint16_t>(port), nullptr,
                             nullptr, &on_request, &render_, MHD_OPTION_SOCK_ADDR, &a, MHD_OPTION_CONNECTION_LIMIT, 16u,
                             MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (!daemon_) {
    *error = "cannot serve metrics on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    return -1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : port;
  return 0;
}

void HttpServer::stop() {
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace bridge
