// The channel requests: the server's copy of a channel record ("CV") and a
// channel's current value and status ("RV").
#include <cerrno>
#include <cstring>

#include "client_internal.h"
#include "ksp/request_client.h"

namespace ksp {

namespace {

// Reply buffer for both requests.
constexpr size_t kListReply = 32768;
// The record starts 8 bytes into the reply, so a "CV" reply needs at least 8 + 216 = 224 bytes.
constexpr size_t kRecordOffset = 8;
constexpr size_t kRecordSize = 216;

}  // namespace

int read_server_channel(const std::string& server, const std::string& prefix, int channel, void* record216) {
  std::string reply;
  int r = send_server_text(server, "CV," + prefix + "," + std::to_string(channel), &reply, kListReply);
  // A failure (-1) or a zero result is returned as is, with nothing copied.
  if (r <= 0) return r;
  if (reply.size() < kRecordOffset + kRecordSize) return client_fail(KSP_ERR_EMPTY_REPLY);
  memcpy(record216, reply.data() + kRecordOffset, kRecordSize);
  return r;
}

int read_server_value(const std::string& server, const std::string& prefix, int channel, float* value,
                      uint32_t* status) {
  std::string reply;
  int r = send_server_text(server, "RV," + prefix + "," + std::to_string(channel), &reply, kListReply);
  if (r <= 0) return r;
  if (reply.size() < 16) return client_fail(KSP_ERR_EMPTY_REPLY);
  // Status word from bytes 8 to 11, value from 12 to 15, copied raw in the reply's byte order.
  memcpy(status, reply.data() + 8, 4);
  memcpy(value, reply.data() + 12, 4);
  return r;
}

}  // namespace ksp
