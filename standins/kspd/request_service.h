// The server host's answers to the request client: one request in, one
// reply out, independent of the transport that carried them. Safe to call
// from several threads at once.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "ksp/devcap.h"

namespace kspd {

class Supervisor;

// Error numbers of "-1,<n>" replies besides the client's own.
enum : int {
  kErrPathNotFound = 3,       // the device has no configuration folder (or config file)
  kErrAccessDenied = 5,       // a write outside the configuration folder
  kErrNotReady = 21,          // the device has no running scanner
  kErrWriteFault = 29,        // the file could not be written
  kErrBadRequest = 87,        // a malformed or over-long request
  kErrMoreData = 234,         // the reply is longer than the caller's buffer (SOAP's ResultSize)
  kErrNotFound = 1168,        // no such device, logger, table or channel
  kErrUnknownRequest = 8002,
};

// The largest legal request: the client never sends more.
constexpr size_t kMaxRequest = 32768;

struct ServiceContext {
  std::string config_folder;  // the KSP_CURRENT_CONFIG the server serves
  std::vector<ksp::DevCapEntry> devices;
  Supervisor* supervisor = nullptr;  // nullptr: nothing to enable or disable (tests)
  int loggers = 0;
  int grace_ms = 5000;
};

class RequestService {
 public:
  explicit RequestService(ServiceContext context) : ctx_(std::move(context)) {}
  // The reply to one request of `length` bytes (at most kMaxRequest).
  std::string handle(const void* request, size_t length);

 private:
  ServiceContext ctx_;
};

// "-1,<n>"
std::string error_reply(int error);

// On a byte stream (TLS): the length of the request at the start of `data`
// once `have` bytes hold all of it, 0 while more are needed, -1 when it can
// never become a legal request (too long, or a zero byte inside a "WF"
// header). A text request ends with its zero byte; "WF" with the data
// length its header names.
long request_extent(const char* data, size_t have);

}  // namespace kspd
