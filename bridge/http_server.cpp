/*
 * Serves the text of a render callback as Prometheus metrics over HTTP: start parses an IPv4
 * address and starts the daemon with on_request as handler and render_ as its argument, and stop
 * or the destructor ends it.
 */
#include "http_server.h"

#include <microhttpd.h>

#include <cerrno>
#include <cstring>

#include "http_daemon.h"
#include "http_request.h"

namespace bridge {

namespace {

MHD_Result reply(MHD_Connection* c, unsigned code, const std::string& body, const char* type) {
  // MHD_RESPMEM_MUST_COPY makes the response hold its own copy, so a temporary body string may go
  // once this returns.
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
  if (!bridge::request_to_answer(state, upload_size)) return MHD_YES;
  const char* text = "text/plain; charset=utf-8";
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", text);
  if (strcmp(url, "/metrics") != 0) return reply(c, MHD_HTTP_NOT_FOUND, "only /metrics\n", text);
  // self is the &render_ that start passed as the handler's argument.
  auto* server = static_cast<std::function<std::string()>*>(self);
  return reply(c, MHD_HTTP_OK, (*server)(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

HttpServer::~HttpServer() { stop(); }

int HttpServer::start(const std::string& address, int port, std::string* error) {
  ListenAddress a;
  // An IPv6 address is refused as well as text that is no address at all.
  if (!parse_listen_address(address, port, &a) || a.ipv6) {
    *error = "metrics address " + address + " is not an IPv4 address";
    return -1;
  }
  // At most 16 connections at once, each closed after 10 seconds without activity.
  daemon_ = start_http_daemon(0, a, &on_request, &render_,
                              {{MHD_OPTION_CONNECTION_LIMIT, 16, nullptr}, {MHD_OPTION_CONNECTION_TIMEOUT, 10, nullptr}},
                              &port_);
  if (!daemon_) {
    *error = "cannot serve metrics on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    return -1;
  }
  return 0;
}

void HttpServer::stop() {
  if (daemon_) MHD_stop_daemon(daemon_);
  // Cleared so that a second stop, such as the destructor's after an explicit one, does nothing.
  daemon_ = nullptr;
}

}  // namespace bridge
