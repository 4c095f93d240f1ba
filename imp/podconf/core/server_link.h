// What the configuration program asks of its server: the request client's
// operations behind one interface, so that the document and the start-up
// rules are written against the operations they use and the program binds
// them to the real client (request_client_link.cpp).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "ksp/request_client.h"

namespace podconf {

class ServerLink {
 public:
  virtual ~ServerLink() = default;
  virtual ksp::ServerKind kind(const std::string& server) = 0;
  virtual bool is_local(const std::string& server) = 0;
  virtual std::string default_server() = 0;
  virtual std::string display_name(const std::string& server) = 0;
  virtual std::string folder(const std::string& server, const std::string& variable) = 0;
  virtual std::string error_text(const std::string& server, int error) = 0;
  virtual int lookup_device(const std::string& server, const std::string& identifier, ksp::DevCapRecord* out,
                            std::string* parse_error) = 0;
  virtual int query_status(const std::string& server, const std::string& identifier,
                           ksp::DeviceStatusRecord* out) = 0;
  virtual int control(const std::string& server, const std::string& print_name, char code,
                      const std::function<bool()>& ask_loggers) = 0;
  virtual int enable(const std::string& server, const std::string& print_name) = 0;
  virtual int disable(const std::string& server, const std::string& print_name) = 0;
  virtual int write_file(const std::string& server, const std::string& path, const void* data, size_t length,
                         long offset) = 0;
  // "SE": the running device's settings block; > 0 on success.
  virtual int read_settings(const std::string& server, const std::string& print_name, void* block,
                            size_t length) = 0;
  // "CV": the server's copy of a channel record (216 bytes); > 0 on success.
  virtual int read_channel(const std::string& server, const std::string& prefix, int channel, void* record) = 0;
  // "RV": a channel's value and status word; > 0 on success.
  virtual int read_value(const std::string& server, const std::string& prefix, int channel, float* value,
                         uint32_t* status) = 0;
  // "RS": > 0 while the server's system runs, 0 when not, < 0 on failure.
  virtual int system_running(const std::string& server) = 0;
  virtual void close(const std::string& server) = 0;
};

// The link over the project's request client.
std::unique_ptr<ServerLink> make_request_client_link();

}  // namespace podconf
