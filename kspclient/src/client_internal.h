// Pieces the client's files share: the failure convention, the trace
// output and the transports behind the connection table.
#pragma once
#include <poll.h>

#include <cstddef>
#include <memory>
#include <string>

namespace ksp {

// Sets errno and the thread's last error to `code`; returns -1.
int client_fail(int code);

// One trace line to the client's debug output.
void client_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An open transport of one connection entry. Used under the entry's lock.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and reads the reply into `reply` (*reply_size in:
  // buffer size, out: reply size). 0, or -1 with the error set.
  virtual int exchange(const void* request, size_t length, void* reply, size_t* reply_size, int timeout_ms) = 0;
  // The server has closed the connection (one idle too long): it is opened
  // again before the next request instead of failing it.
  virtual bool closed_by_server() const { return false; }
};

// The peer of `fd` has shut its side.
inline bool peer_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Opens the transport for a server of that kind; nullptr with the error set.
std::unique_ptr<Transport> open_pipe_transport(const std::string& key);
std::unique_ptr<Transport> open_tls_transport(const std::string& server, int timeout_ms);
std::unique_ptr<Transport> open_soap_transport(const std::string& server, int timeout_ms);

constexpr int kDefaultTimeoutMs = 15000;

}  // namespace ksp

namespace ksp {

// Keeps a SIGPIPE raised by a write to a closed connection (OpenSSL and
// gSOAP write with plain write calls) from ending the process: blocks it
// in this thread for the guard's life and discards one it raised.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool was_pending_ = false;
  bool was_blocked_ = false;
};

}  // namespace ksp
