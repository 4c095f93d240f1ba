// The server request client: short text requests to the SCADA server over
// its local socket (the "named pipe"), a TLS socket or SOAP over HTTP, one
// process-wide table of open connections, and the requests the
// configuration program sends. No GUI dependency.
//
// Failure convention: -1 with errno and dm::last_error() set to the error
// number (a POSIX code, or one of the numbers below, or the server's own
// number from a "-1,<n>" reply).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ksp {

// Error numbers the client sets or the server sends.
enum : int {
  KSP_ERR_FILE_NOT_FOUND = 2,       // server not responding
  KSP_ERR_BAD_NETPATH = 53,         // could not connect to the server machine
  KSP_ERR_MORE_DATA = 234,          // reply buffer too small
  KSP_ERR_XML_CONFIG = 1465,        // server's XML configuration error
  KSP_ERR_EMPTY_REPLY = 8001,       // invalid return value from server
  KSP_ERR_UNKNOWN_REQUEST = 8002,   // unknown server request
  KSP_ERR_TIMEOUT = 10060,          // socket exchange timed out
};

enum class ServerKind : int {
  none = 0,
  named_pipe = 1,  // the local machine or a plain machine name
  tls_socket = 2,  // a URL with a scheme other than http, https, file ("tcp://host:port")
  data_store = 3,  // "PROVIDER=...", "C:...", "\...", file URL: refused by the program
  soap = 4,        // http or https URL
};

ServerKind server_kind(const std::string& server);
// Empty, ".", "localhost", "127.0.0.1", this computer's name (any case), or
// a URL whose host is one of these.
bool is_local_server(const std::string& server);

// Sends one request and waits for its reply. *reply_size is the buffer size
// in and the reply size out. Returns the reply's leading decimal result, or
// -1 with the error set (8001 for an empty reply; the server's number for a
// "-1,<n>" reply; 1465 records the text after it as the XML error text).
int send_server_request(const char* server, const void* request, size_t length, void* reply,
                        size_t* reply_size);
// Text convenience: sends `text` with its terminating zero; `reply` gets
// the reply bytes (up to `reply_buffer`).
int send_server_text(const std::string& server, const std::string& text, std::string* reply,
                     size_t reply_buffer);

// Closes the transport of that server's connection entry (program exit).
void close_server_connection(const char* server);
// Per-connection time-out in milliseconds for the socket exchange (0 = the
// default of 15000).
void set_server_timeout(const char* server, int milliseconds);

// The client's trace lines (connections opened, certificate names, transport
// failures) go to this sink, one line per call without its line end;
// standard error by default (nullptr restores it).
using ClientDebugSink = void (*)(const char* line);
void set_client_debug_sink(ClientDebugSink sink);

// The local server's socket, <run>/pipe/kestrelpoint.
std::string local_pipe_path();
// The SOAP endpoint of an http or https server URL: a path of "/" or none
// becomes "/<product>/", a path of one component gets "/BIN/mod_gsoap.dll",
// and a URL without a query gets "?Service". "" when not a URL.
std::string soap_endpoint(const std::string& server);

// The texts shown for a failed request, by error number.
std::string server_error_text(const std::string& server_name, int error);
// The path of a server folder as seen from this machine.
std::string server_folder(const std::string& server, const std::string& variable);
// The host part of a URL, else the string itself.
std::string server_display_name(const std::string& server);
// "ServerName" under the server product's key of HKEY_CURRENT_USER, else
// this computer's name.
std::string default_server();

// The device's entry in the server's device list.
struct DevCapRecord {
  char device_name[10];   // lower case, "imp"
  int16_t device_number;  // 1..99
  char print_name[25];
  char folder_name[13];   // "IMP_1"
  struct Range {
    char prefix[2];
    uint16_t count;
  } ranges[6];
};

struct DeviceStatusRecord {
  uint8_t enabled;
  uint8_t running;
  int32_t scan_time;  // achieved scan time, ms
  char text[256];
};

// "IE" with the DEVCAP.TXT fallback: the number of records found (0 = not
// found), -1 on failure, -2 with `parse_error` holding the fallback's parse
// report. `out` gets the first record.
int lookup_device(const std::string& server, const std::string& device_identifier,
                  DevCapRecord* out, std::string* parse_error);
// "TE": the number of records, or -1; `out` gets the first.
int query_device_status(const std::string& server, const std::string& device_identifier,
                        DeviceStatusRecord* out);
// "CE" with a code letter 'C', 'I' or 'R'. For 'C' the loggers take part
// when "ReconfigureLoggers" is on; `ask` is asked whether to disable and
// re-enable enabled loggers (true = yes).
int control_device(const std::string& server, const std::string& print_name, char code,
                   const std::function<bool()>& ask);
int enable_device(const std::string& server, const std::string& print_name);
int disable_device(const std::string& server, const std::string& print_name);
// "WF": writes `data` at `offset` of `path` on the server (a leading
// variable name such as KSP_CURRENT_CONFIG is resolved there). Returns the
// number of bytes written, or -1.
int write_server_file(const std::string& server, const std::string& path, const void* data,
                      size_t length, long offset);
// "CV": the server's copy of a channel record (216 bytes).
int read_server_channel(const std::string& server, const std::string& prefix, int channel,
                        void* record216);
// "RV": the channel's current value and status word.
int read_server_value(const std::string& server, const std::string& prefix, int channel,
                      float* value, uint32_t* status);
// "RS": whether the server's system runs (result > 0).
int server_running(const std::string& server);
// "SE": the running device's settings block (`length` bytes, 704 for IMP).
int read_server_settings(const std::string& server, const std::string& print_name, void* block,
                         size_t length);

}  // namespace ksp
