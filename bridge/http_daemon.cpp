/*
 * Turns a text address and port into a socket address, then starts a libmicrohttpd daemon bound to
 * it and reports the port it actually listens on.
 */
#include "http_daemon.h"

#include <arpa/inet.h>

namespace bridge {

bool parse_listen_address(const std::string& host, int port, ListenAddress* out) {
  *out = ListenAddress{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out->storage);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  *out = ListenAddress{};
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    out->ipv6 = true;
    return true;
  }
  return false;
}

MHD_Daemon* start_http_daemon(unsigned flags, const ListenAddress& address, MHD_AccessHandlerCallback handler,
                              void* cls, std::vector<MHD_OptionItem> options, int* bound_port) {
  flags |= MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (address.ipv6) flags |= MHD_USE_IPv6;
  const uint16_t port = ntohs(address.ipv6 ? reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port
                                           : reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
  // The caller's options never carry the address or the end marker, so the address goes in first
  // and MHD_OPTION_END last.
  options.insert(options.begin(), {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(address.get())});
  options.push_back({MHD_OPTION_END, 0, nullptr});
  MHD_Daemon* daemon =
      MHD_start_daemon(flags, port, nullptr, nullptr, handler, cls, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (!daemon) return nullptr;
  // With port 0 the system picks the port, and the daemon's bind port reports it; the requested
  // port stands in when no info comes back.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  *bound_port = info ? info->port : port;
  return daemon;
}

}  // namespace bridge
