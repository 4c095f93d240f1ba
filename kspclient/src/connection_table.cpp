// The process-wide table of server connections and the request exchange
// with its reply conventions.
#include <strings.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client_internal.h"
#include "dm/config.h"
#include "dm/lasterror.h"
#include "ksp/request_client.h"

namespace ksp {

namespace {

constexpr size_t kEntries = 100;
constexpr size_t kMaxKey = 1284;
constexpr int kTooManyConnections = 4;  // no free entry left in the table
constexpr int kBadRequest = 87;         // the servers' answer to a malformed request

struct ServerConnection {
  std::string key;                                 // "" = free; changed under the table's lock
  std::atomic<ServerKind> kind{ServerKind::none};  // none = closed; changed under the entry's lock
  std::unique_ptr<Transport> transport;
  std::mutex lock;                                 // held for a whole exchange
  int timeout_ms = 0;                              // 0 = default
  // Under the table's lock: callers between looking the entry up and being
  // done with it (a closed entry nobody uses may be given another key), and
  // when it was last looked up.
  int users = 0;
  uint64_t last_used = 0;
};

struct ConnectionTable {
  std::mutex lock;  // held only while an entry is looked up or claimed
  std::array<ServerConnection, kEntries> entries;
  uint64_t lookups = 0;
};

// Allocated on first use and kept for the life of the process (requests
// may still run on other threads while static objects are destroyed).
ConnectionTable& table() {
  static ConnectionTable* t = new ConnectionTable;
  return *t;
}

std::string connection_key(const std::string& server) {
  if (server_kind(server) == ServerKind::named_pipe && is_local_server(server)) return ".";
  return server;
}

// The entry of `key`: an open one, else the first whose key matches or is
// free (claimed for the key), else the closed entry nobody uses that was
// looked up longest ago (given the key, with the default time-out). nullptr
// when every entry is open or in use. The caller gives it back with
// release_entry.
ServerConnection* find_entry(const std::string& key) {
  ConnectionTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto claim = [&](ServerConnection& e) {
    ++e.users;
    e.last_used = ++t.lookups;
    return &e;
  };
  for (auto& e : t.entries)
    if (e.kind != ServerKind::none && strcasecmp(e.key.c_str(), key.c_str()) == 0) return claim(e);
  for (auto& e : t.entries) {
    if (e.key.empty()) {
      e.key = key;
      return claim(e);
    }
    if (strcasecmp(e.key.c_str(), key.c_str()) == 0) return claim(e);
  }
  ServerConnection* reuse = nullptr;
  for (auto& e : t.entries)
    if (e.kind == ServerKind::none && e.users == 0 && (!reuse || e.last_used < reuse->last_used)) reuse = &e;
  if (!reuse) return nullptr;
  reuse->key = key;
  reuse->timeout_ms = 0;
  return claim(*reuse);
}

void release_entry(ServerConnection* e) {
  std::lock_guard<std::mutex> guard(table().lock);
  --e->users;
}

// Holds an entry found by find_entry until the scope ends.
struct EntryUse {
  ServerConnection* e;
  ~EntryUse() {
    if (e) release_entry(e);
  }
};

// Opens the entry's transport; called with the entry's lock held.
int open_entry(ServerConnection& e, const std::string& server) {
  ServerKind kind = server_kind(server);
  int timeout = e.timeout_ms > 0 ? e.timeout_ms : kDefaultTimeoutMs;
  switch (kind) {
    case ServerKind::named_pipe:
      e.transport = open_pipe_transport(e.key);
      break;
    case ServerKind::tls_socket:
      e.transport = open_tls_transport(server, timeout);
      break;
    case ServerKind::soap:
      e.transport = open_soap_transport(server, timeout);
      break;
    default:
      client_debug(">>%s is a data store, not a server", server.c_str());
      return client_fail(KSP_ERR_BAD_NETPATH);
  }
  if (!e.transport) return -1;
  e.kind = kind;
  return 0;
}

// Reads the decimal integer at the start of `text` (at most `n` bytes).
long leading_number(const char* text, size_t n) {
  char digits[24];
  size_t k = 0;
  while (k < n && k + 1 < sizeof digits && (isdigit(static_cast<unsigned char>(text[k])) || (k == 0 && (text[k] == '-' || text[k] == '+')))) {
    digits[k] = text[k];
    ++k;
  }
  digits[k] = 0;
  return strtol(digits, nullptr, 10);
}

}  // namespace

int send_server_request(const char* server, const void* request, size_t length, void* reply,
                        size_t* reply_size) {
  std::string name = server ? server : "";
  std::string key = connection_key(name);
  if (key.size() > kMaxKey) return client_fail(KSP_ERR_BAD_NETPATH);
  if (length == 0 && server_kind(name) == ServerKind::tls_socket) {
    // A stream carries no empty message: the server would wait for a
    // request that never comes. Refused at once, as the local socket's and
    // the SOAP server refuse an empty one.
    client_debug(">>an empty request is not sent on a TLS stream");
    *reply_size = 0;
    return client_fail(kBadRequest);
  }
  ServerConnection* e = find_entry(key);
  if (!e) return client_fail(kTooManyConnections);
  EntryUse use{e};
  size_t got = 0;
  {
    std::lock_guard<std::mutex> guard(e->lock);
    if (e->kind != ServerKind::none && e->transport->closed_by_server()) {
      client_debug(">>%s was closed by the server; opening it again", e->key.c_str());
      e->transport.reset();
      e->kind = ServerKind::none;
    }
    if (e->kind == ServerKind::none && open_entry(*e, name) != 0) return -1;
    got = *reply_size;
    int timeout = e->timeout_ms > 0 ? e->timeout_ms : kDefaultTimeoutMs;
    if (e->transport->exchange(request, length, reply, &got, timeout) != 0) {
      int error = errno;
      client_debug(">>%s exchange failed (error %d); connection closed", e->key.c_str(), error);
      e->transport.reset();
      e->kind = ServerKind::none;
      *reply_size = 0;
      return client_fail(error);
    }
  }
  *reply_size = got;
  const char* text = static_cast<const char*>(reply);
  if (got == 0 || text[0] == 0) return client_fail(KSP_ERR_EMPTY_REPLY);
  long result = leading_number(text, got);
  if (result == -1) {
    int error = got > 3 ? static_cast<int>(leading_number(text + 3, got - 3)) : 0;
    // "-1" without a number says nothing usable: an invalid reply.
    if (error == 0) error = KSP_ERR_EMPTY_REPLY;
    if (error == KSP_ERR_XML_CONFIG) {
      const char* comma = static_cast<const char*>(memchr(text + 3, ',', got - 3));
      std::string message;
      if (comma) {
        const char* end = text + got;
        const char* zero = static_cast<const char*>(memchr(comma + 1, 0, static_cast<size_t>(end - comma - 1)));
        message.assign(comma + 1, zero ? zero : end);
      }
      dm_SetXmlErrorText(message.c_str());
    }
    return client_fail(error);
  }
  dm::set_last_error(0);
  return static_cast<int>(result);
}

int send_server_text(const std::string& server, const std::string& text, std::string* reply, size_t reply_buffer) {
  std::string buffer(reply_buffer, '\0');
  size_t size = reply_buffer;
  int r = send_server_request(server.c_str(), text.c_str(), text.size() + 1, buffer.data(), &size);
  if (reply) reply->assign(buffer.data(), size);
  return r;
}

void close_server_connection(const char* server) {
  std::string key = connection_key(server ? server : "");
  ConnectionTable& t = table();
  ServerConnection* found = nullptr;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    for (auto& e : t.entries)
      if (!e.key.empty() && strcasecmp(e.key.c_str(), key.c_str()) == 0) found = &e;
    if (found) ++found->users;
  }
  if (!found) return;
  EntryUse use{found};
  std::lock_guard<std::mutex> guard(found->lock);
  found->transport.reset();
  found->kind = ServerKind::none;
}

void set_server_timeout(const char* server, int milliseconds) {
  std::string key = connection_key(server ? server : "");
  ServerConnection* e = find_entry(key);
  if (!e) return;
  EntryUse use{e};
  std::lock_guard<std::mutex> guard(e->lock);
  e->timeout_ms = milliseconds > 0 ? milliseconds : 0;
}

}  // namespace ksp
