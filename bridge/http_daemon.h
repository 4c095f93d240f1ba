// Starting a libmicrohttpd daemon on one address, the same for every HTTP
// server here (the metrics endpoint, the plant page): the listening
// address from its text, the daemon with its own polling thread and error
// log, and the port it listens on (the one the system chose for port 0).
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <microhttpd.h>

#include <string>
#include <vector>

namespace bridge {

struct ListenAddress {
  sockaddr_storage storage{};
  bool ipv6 = false;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// `host` an IPv4 or IPv6 address in text. False when it is neither.
bool parse_listen_address(const std::string& host, int port, ListenAddress* out);

// The daemon listening on `address` and answering with `handler` (its
// `cls`), with `flags` and `options` besides those (no MHD_OPTION_END).
// Null with errno when it could not start; *bound_port the port it listens on.
MHD_Daemon* start_http_daemon(unsigned flags, const ListenAddress& address, MHD_AccessHandlerCallback handler,
                              void* cls, std::vector<MHD_OptionItem> options, int* bound_port);

}  // namespace bridge
