// The SOAP over HTTP transport: one call of the operation SendRequest
// (gSOAP, document/literal, namespace "urn:service") per exchange, with
// HTTP keep-alive. An https server's certificate is verified against
// "TlsCaFile" (the system store when unset) and must name the host; the
// client presents "TlsCertFile"/"TlsKeyFile" when set.
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "client_internal.h"
#include "dm/paths.h"
#include "dm/registry.h"
#include "ksp/request_client.h"
#include "ksp_soap_clientH.h"
#include "server_url.h"

// The namespace table (soap_environment.cpp); kspd's server uses it too.
extern struct Namespace namespaces[];

namespace ksp {

namespace {

const char* const kServerKey = "SOFTWARE\\Velmarquist\\Kestrelpoint";

// Line breaks become spaces so the fault fits on one debug line.
std::string fault_text(struct soap* soap) {
  char buf[1024];
  soap_sprint_fault(soap, buf, sizeof buf);
  std::string s = buf;
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// The run-time error of a failed call.
int soap_error_number(struct soap* soap) {
  // Order matters: a timeout errnum wins over the error code; a TCP failure means "not
  // responding", an SSL failure EACCES, an EOF with no errno a timeout, and anything else EPROTO.
  if (soap->errnum == ETIMEDOUT || soap->errnum == EAGAIN) return KSP_ERR_TIMEOUT;
  if (soap->error == SOAP_TCP_ERROR) return KSP_ERR_FILE_NOT_FOUND;
  if (soap->error == SOAP_SSL_ERROR) return EACCES;
  if (soap->error == SOAP_EOF && soap->errnum == 0) return KSP_ERR_TIMEOUT;
  return EPROTO;
}

// Frees what one call allocated (C++ objects, then the rest).
void clear_call(struct soap* soap) {
  soap_destroy(soap);
  soap_end(soap);
}

void free_context(struct soap* soap) {
  clear_call(soap);
  soap_free(soap);
}

// Owns the gSOAP context and frees it on destruction; with keep-alive, consecutive exchanges can
// reuse one HTTP connection.
class SoapTransport : public Transport {
 public:
  SoapTransport(struct soap* soap, std::string server, std::string endpoint)
      : soap_(soap), server_(std::move(server)), endpoint_(std::move(endpoint)) {}
  ~SoapTransport() override { free_context(soap_); }

  int exchange(const void* request, size_t length, void* reply, size_t* reply_size, int timeout_ms) override {
    // gSOAP reads a negative time-out as microseconds, so 2000 ms becomes -2000000; each exchange
    // resets all three time-outs.
    soap_->connect_timeout = soap_->recv_timeout = soap_->send_timeout = -timeout_ms * 1000;  // microseconds
    // The request length has to fit the int size of the base64 field.
    if (length > 0x7fffffff) return client_fail(EMSGSIZE);
    ksp_soap_client::xsd__base64Binary data;
    // The base64 field points at the caller's buffer rather than holding a copy of it.
    data.__ptr = static_cast<unsigned char*>(const_cast<void*>(request));
    data.__size = static_cast<int>(length);
    ksp_soap_client::ns__SendRequestResponse response;
    char host[] = ".";
    // A server that closes the connection during the send makes the call fail instead of raising
    // SIGPIPE.
    SigpipeGuard no_sigpipe;
    int rc = ksp_soap_client::soap_call_ns__SendRequest(soap_, endpoint_.c_str(), "urn:service#SendRequest", host, data,
                                                       static_cast<int>(*reply_size), &response);
    if (rc != SOAP_OK) {
      int error = soap_error_number(soap_);
      client_debug(">>%s SOAP call failed: %s", server_.c_str(), fault_text(soap_).c_str());
      clear_call(soap_);
      return client_fail(error);
    }
    // A negative result size is treated as an empty reply.
    size_t n = response.result.__size > 0 ? static_cast<size_t>(response.result.__size) : 0;
    // A reply larger than the buffer copies nothing and reports KSP_ERR_MORE_DATA.
    if (n > *reply_size) {
      clear_call(soap_);
      return client_fail(KSP_ERR_MORE_DATA);
    }
    if (n) memcpy(reply, response.result.__ptr, n);
    *reply_size = n;
    // The response lives in the context's memory, so it is copied out before the call's data is
    // freed.
    clear_call(soap_);
    return 0;
  }

 private:
  struct soap* soap_;
  std::string server_, endpoint_;
};

}  // namespace

std::string soap_endpoint(const std::string& server) {
  ServerUrl url;
  if (!parse_server_url(server, &url)) return "";
  std::string out = url.scheme + "://" + (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host);
  int standard = url.scheme == "https" ? 443 : 80;
  if (url.port && url.port != standard) {
    out += ':';
    out += std::to_string(url.port);
  }
  std::string path = url.path;
  if (path.empty() || path == "/") path = std::string("/") + dm_GetProductName() + "/";
  // A path of one segment, with or without a trailing slash, gets "/BIN/mod_gsoap.dll" appended; a
  // deeper path is kept as given.
  size_t second = path.find('/', 1);
  if (second == std::string::npos || second + 1 == path.size())
    path = path.substr(0, second) + "/BIN/mod_gsoap.dll";
  return out + path + (url.query.empty() ? "?Service" : url.query);
}

std::unique_ptr<Transport> open_soap_transport(const std::string& server, int timeout_ms) {
  // The gSOAP SSL set-up runs once per process, even when several threads open transports at once.
  static std::once_flag ssl_once;
  std::call_once(ssl_once, [] { soap_ssl_init(); });
  std::string endpoint = soap_endpoint(server);
  client_debug(">>%s Opening SOAP connection to %s", server.c_str(), endpoint.c_str());
  struct soap* soap = soap_new1(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
  if (!soap) {
    client_fail(ENOMEM);
    return nullptr;
  }
  // The namespace table has to be set before any call so the envelope's namespaces resolve.
  soap_set_namespaces(soap, namespaces);
  soap->connect_timeout = -timeout_ms * 1000;
  if (endpoint.compare(0, 6, "https:") == 0) {
    std::string ca = dm_RegGetText(kServerKey, "TlsCaFile", "");
    // An empty TlsCaFile passes null as the CA file; any failure frees the context and reports
    // EACCES.
    if (soap_ssl_client_context(soap, SOAP_SSL_DEFAULT, nullptr, nullptr, ca.empty() ? nullptr : ca.c_str(), nullptr,
                                nullptr) != SOAP_OK) {
      client_debug(">>%s: cannot set up https: %s", server.c_str(), fault_text(soap).c_str());
      free_context(soap);
      client_fail(EACCES);
      return nullptr;
    }
    std::string cert = dm_RegGetText(kServerKey, "TlsCertFile", "");
    std::string key = dm_RegGetText(kServerKey, "TlsKeyFile", "");
    // The key falls back to the certificate file, so one PEM holding both is enough; a context
    // without an SSL_CTX counts as a failure.
    if (!cert.empty() && (!soap->ctx || SSL_CTX_use_certificate_chain_file(soap->ctx, cert.c_str()) != 1 ||
                          SSL_CTX_use_PrivateKey_file(soap->ctx, (key.empty() ? cert : key).c_str(), SSL_FILETYPE_PEM) != 1)) {
      client_debug(">>%s: cannot load the client certificate %s", server.c_str(), cert.c_str());
      free_context(soap);
      client_fail(EACCES);
      return nullptr;
    }
  }
  return std::make_unique<SoapTransport>(soap, server, endpoint);
}

}  // namespace ksp
