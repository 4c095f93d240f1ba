// The server link over the request client (kspclient).
#include "server_link.h"

namespace podconf {
namespace {

// Forwards each ServerLink operation to the matching ksp request-client function, one call per
// method, and returns that function's result as it is. The class holds no state of its own, so one
// instance can serve any number of servers.
class RequestClientLink : public ServerLink {
 public:
  ksp::ServerKind kind(const std::string& server) override { return ksp::server_kind(server); }
  bool is_local(const std::string& server) override { return ksp::is_local_server(server); }
  std::string default_server() override { return ksp::default_server(); }
  std::string display_name(const std::string& server) override { return ksp::server_display_name(server); }
  std::string folder(const std::string& server, const std::string& variable) override {
    return ksp::server_folder(server, variable);
  }
  std::string error_text(const std::string& server, int error) override {
    return ksp::server_error_text(server, error);
  }
  int lookup_device(const std::string& server, const std::string& identifier, ksp::DevCapRecord* out,
                    std::string* parse_error) override {
    return ksp::lookup_device(server, identifier, out, parse_error);
  }
  int query_status(const std::string& server, const std::string& identifier,
                   ksp::DeviceStatusRecord* out) override {
    return ksp::query_device_status(server, identifier, out);
  }
  // ask_loggers is only passed on to ksp::control_device; this class never calls it itself.
  int control(const std::string& server, const std::string& print_name, char code,
              const std::function<bool()>& ask_loggers) override {
    return ksp::control_device(server, print_name, code, ask_loggers);
  }
  int enable(const std::string& server, const std::string& print_name) override {
    return ksp::enable_device(server, print_name);
  }
  int disable(const std::string& server, const std::string& print_name) override {
    return ksp::disable_device(server, print_name);
  }
  int write_file(const std::string& server, const std::string& path, const void* data, size_t length,
                 long offset) override {
    return ksp::write_server_file(server, path, data, length, offset);
  }
  // The caller provides the block and its length, and read_server_settings fills it; the same
  // holds for the raw channel record below.
  int read_settings(const std::string& server, const std::string& print_name, void* block,
                    size_t length) override {
    return ksp::read_server_settings(server, print_name, block, length);
  }
  int read_channel(const std::string& server, const std::string& prefix, int channel, void* record) override {
    return ksp::read_server_channel(server, prefix, channel, record);
  }
  int read_value(const std::string& server, const std::string& prefix, int channel, float* value,
                 uint32_t* status) override {
    return ksp::read_server_value(server, prefix, channel, value, status);
  }
  int system_running(const std::string& server) override { return ksp::server_running(server); }
  // Unlike the other methods, close hands the client the server name as a C string.
  void close(const std::string& server) override { ksp::close_server_connection(server.c_str()); }
};

}  // namespace

// Each call returns a new, independent link owned by the caller. Because a link holds no state,
// several can exist side by side.
std::unique_ptr<ServerLink> make_request_client_link() { return std::make_unique<RequestClientLink>(); }

}  // namespace podconf
