// "WF": a write into a file of the server's folders.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client_internal.h"
#include "ksp/request_client.h"

namespace ksp {

namespace {

constexpr size_t kMaxRequest = 32768;
constexpr size_t kReply = 24;
// The file-open arguments the server applies: write access, no sharing,
// open security, open or create, normal attributes.
constexpr long kGenericWrite = 0x40000000;
constexpr int kOpenAlways = 4;
constexpr int kNormalAttributes = 128;

}  // namespace

int write_server_file(const std::string& server, const std::string& path, const void* data, size_t length,
                      long offset) {
  char header[1400];
  int n = snprintf(header, sizeof header, "WF,%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t", path.c_str(),
                   static_cast<int>(length > kMaxRequest ? kMaxRequest + 1 : length), static_cast<int>(offset), 0,
                   static_cast<int>(kGenericWrite), 0, 1, kOpenAlways, kNormalAttributes);
  if (n < 0 || static_cast<size_t>(n) >= sizeof header || path.find('\t') != std::string::npos)
    return client_fail(EINVAL);
  if (offset < 0 || offset > 0x7fffffff) return client_fail(EINVAL);
  if (length > kMaxRequest - static_cast<size_t>(n)) return client_fail(EMSGSIZE);
  std::string request(header, static_cast<size_t>(n));
  request.append(static_cast<const char*>(data), length);
  char reply[kReply];
  size_t size = sizeof reply;
  int r = send_server_request(server.c_str(), request.data(), request.size(), reply, &size);
  if (r == -1) return -1;
  return static_cast<int>(length);
}

}  // namespace ksp
