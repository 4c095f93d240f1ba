/*
 * Fills RequestOptions from text values under one machine-registry key and binds command-line
 * options to the same fields. Both write into the same struct, so whichever runs later wins: for
 * the command line to override, the registry is read before parsing. Each registry helper leaves
 * its field unchanged when the value is empty, and logs and ignores one that is not valid.
 * connection_limits turns the idle time into the milliseconds a listener uses.
 */
#include "request_settings.h"

#include <strings.h>

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "dm/registry.h"
#include "log.h"

namespace kspd {

namespace {

const char* const kServerKey = "SOFTWARE\\Velmarquist\\Kestrelpoint";

void text_value(const char* name, std::string* out) {
  std::string v = dm_RegGetText(kServerKey, name, "");
  if (!v.empty()) *out = v;
}

// The whole text must be a number within lo..hi: for a port, "8080x" and "70000" are both logged
// and ignored.
void number_value(const char* name, long lo, long hi, int* out) {
  std::string v = dm_RegGetText(kServerKey, name, "");
  if (v.empty()) return;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  if (*end != '\0' || n < lo || n > hi) {
    log_line("WARN", "registry value \"%s\"=\"%s\" ignored: not a number from %ld to %ld", name, v.c_str(), lo, hi);
    return;
  }
  *out = static_cast<int>(n);
}

// Case does not matter: "on" and "Off" are accepted; any other text is logged and ignored.
void switch_value(const char* name, bool* out) {
  std::string v = dm_RegGetText(kServerKey, name, "");
  if (v.empty()) return;
  if (strcasecmp(v.c_str(), "ON") == 0) {
    *out = true;
  } else if (strcasecmp(v.c_str(), "OFF") == 0) {
    *out = false;
  } else {
    log_line("WARN", "registry value \"%s\"=\"%s\" ignored: ON or OFF", name, v.c_str());
  }
}

}  // namespace

void read_request_registry(RequestOptions* o) {
  // Each field changes only when its registry value is present and valid; the bounds match the
  // command-line checks below.
  text_value("ServerCertFile", &o->tls.cert_file);
  text_value("ServerKeyFile", &o->tls.key_file);
  text_value("ClientCaFile", &o->tls.ca_file);
  text_value("TlsListen", &o->tls.listen);
  number_value("TlsPort", 0, 65535, &o->tls.port);
  number_value("SoapPort", 0, 65535, &o->soap.port);
  text_value("SoapListen", &o->soap.listen);
  switch_value("SoapHttps", &o->soap.https);
  switch_value("AnonymousClients", &o->anonymous_clients);
  number_value("IdleTimeout", 1, 86400, &o->idle_seconds);
}

void add_request_options(CLI::App& app, RequestOptions* o) {
  // The "!" prefix makes --no-local-socket store false into local_socket.
  app.add_flag("!--no-local-socket", o->local_socket, "do not answer requests on the local socket");
  app.add_option("--tls-cert", o->tls.cert_file,
                 "server certificate (PEM) for the TLS request port and https; none = no TLS (registry: ServerCertFile)");
  app.add_option("--tls-key", o->tls.key_file, "its private key (PEM; default: in the certificate file; ServerKeyFile)");
  app.add_option("--tls-ca", o->tls.ca_file,
                 "CA of the client certificates: TLS and https clients must show one it signed (ClientCaFile)");
  app.add_option("--tls-listen", o->tls.listen, "address the TLS request port listens on (default 127.0.0.1; TlsListen)");
  app.add_option("--tls-port", o->tls.port, "TLS request port (default 11234; TlsPort)")->check(CLI::Range(0, 65535));
  app.add_option("--soap-port", o->soap.port, "port of the SOAP request service (0 = any free port; default: none; SoapPort)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--soap-listen", o->soap.listen, "address the SOAP service listens on (default 127.0.0.1; SoapListen)");
  // The first name sets true; the "!"-prefixed second name sets false.
  app.add_flag("--soap-https,!--soap-http", o->soap.https,
               "serve SOAP over https with the --tls-cert/--tls-key/--tls-ca files (SoapHttps=ON)");
  app.add_flag("--anonymous-clients,!--certified-clients-only", o->anonymous_clients,
               "serve TLS, https and plain-http SOAP clients without a certificate on loopback addresses: any "
               "local account may then send every request (AnonymousClients=ON)");
  app.add_option("--idle-timeout", o->idle_seconds,
                 "seconds a connection may wait for its next request before it is closed (default 300; IdleTimeout)")
      ->check(CLI::Range(1, 86400));
}

ConnectionLimits connection_limits(const RequestOptions& o) {
  ConnectionLimits limits;
  // 300 seconds gives 300000 ms; even the 86400-second maximum fits in an int.
  limits.idle_ms = o.idle_seconds * 1000;
  return limits;
}

}  // namespace kspd
