/*
 * Serves a read-only HTTP or HTTPS page through libmicrohttpd, which sends every request to
 * on_request. on_request refuses any method other than GET and HEAD, checks authorisation, and
 * then routes the request to the event stream, a JSON endpoint or an embedded asset.
 * WebServer::start checks the settings with exposure_problem and fills a Context that the daemon
 * hands back to each callback as `cls`. The daemon gets pointers into that Context's PEM strings,
 * so the Context has to stay alive while the daemon runs. stop ends the live streams before it
 * stops the daemon.
 */
#include "web_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "http_daemon.h"
#include "http_request.h"
#include "web_assets.h"

namespace web {

// State shared by every request callback; the two flags record which authentications are
// configured, and authorised reads them.
struct WebServer::Context {
  LiveState* live = nullptr;
  std::string cert, key, ca;  // PEM texts, held while the daemon runs
  bool client_ca = false;
  PasswordFile passwords;
  bool password = false;
};

namespace {

// Added to every response this file builds, including the 401 reply and the event stream.
void safety_headers(MHD_Response* r) {
  // Everything the page uses is its own: no script, style or connection
  // elsewhere, no framing by another site.
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'none'");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
}

// MHD_RESPMEM_MUST_COPY lets `body` be a temporary. The queued response keeps its own reference,
// so the local handle is released straight after queueing.
MHD_Result reply(MHD_Connection* c, unsigned code, const std::string& body, const char* type,
                 bool cache = false) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  // Embedded assets are cached for five minutes; live data is never stored.
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, cache ? "max-age=300" : "no-store");
  // Lists the only methods that on_request accepts.
  if (code == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET, HEAD");
  safety_headers(r);
  MHD_Result result = MHD_queue_response(c, code, r);
  MHD_destroy_response(r);
  return result;
}

const char* kText = "text/plain; charset=utf-8";
const char* kJson = "application/json";

// Reads the file as raw bytes. On failure it leaves `out` untouched and puts the errno text into
// `error`.
bool read_whole(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// A client certificate that the client CA signed and that is valid now.
bool certified(MHD_Connection* c) {
  // A plain HTTP connection has no TLS session, so it is never certified.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (!info || !info->tls_session) return false;
  auto session = static_cast<gnutls_session_t>(info->tls_session);
  unsigned count = 0;
  // A client that sent no certificate fails here. Otherwise a status of 0 means that verification
  // against the trust set given as MHD_OPTION_HTTPS_MEM_TRUST raised no flag.
  if (!gnutls_certificate_get_peers(session, &count) || count == 0) return false;
  unsigned status = 0;
  return gnutls_certificate_verify_peers2(session, &status) == GNUTLS_E_SUCCESS && status == 0;
}

// With no authentication configured, every client is let in. A valid certificate wins first;
// failing that, and only if a password file is set, the Basic credentials decide. When only a
// client CA is configured, a client without a valid certificate falls through to false.
bool authorised(WebServer::Context& x, MHD_Connection* c) {
  if (!x.client_ca && !x.password) return true;
  if (x.client_ca && certified(c)) return true;
  if (x.password) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(c, &password);
    const bool ok = user && password && x.passwords.check(user, password);
    // The password copy is wiped before it is freed, so the plain text does not linger in freed
    // memory.
    if (password) {
      explicit_bzero(password, strlen(password));
      MHD_free(password);
    }
    if (user) MHD_free(user);
    return ok;
  }
  return false;
}

// One open event stream: the connection's share of the live state.
struct StreamHolder {
  LiveState* live;
  std::shared_ptr<LiveState::Stream> stream;
};

// The position argument is unused because the stream keeps its own place.
ssize_t read_events(void* cls, uint64_t, char* buf, size_t max) {
  auto* h = static_cast<StreamHolder*>(cls);
  const long n = h->live->read_stream(*h->stream, buf, max);
  // 0: nothing waits, the connection was suspended until something does.
  // A dropped stream ends abruptly; one ended at the stop ends cleanly.
  if (n == -1) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (n < 0) return MHD_CONTENT_READER_END_OF_STREAM;
  return static_cast<ssize_t>(n);
}

// Used as the response's free callback, and called directly when the response cannot be created.
// Either way the stream is closed and the holder deleted once.
void end_events(void* cls) {
  auto* h = static_cast<StreamHolder*>(cls);
  h->live->close_stream(h->stream);
  delete h;
}

MHD_Result open_events(WebServer::Context& x, MHD_Connection* c) {
  // A reconnecting browser sends Last-Event-ID. Otherwise an "after" query argument gives the
  // resume point, and with neither, an empty text is passed.
  const char* last = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Last-Event-ID");
  if (!last) last = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "after");
  // The live state calls these to park the connection while nothing waits and to wake it when
  // something does; MHD_ALLOW_SUSPEND_RESUME in start makes this possible.
  auto stream = x.live->open_stream(
      last ? last : "", [c] { MHD_suspend_connection(c); }, [c] { MHD_resume_connection(c); });
  if (!stream) return reply(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many streams open\n", kText);
  auto* holder = new StreamHolder{x.live, stream};
  // Unknown total size with a 16 KiB block: the response stays open until read_events reports an
  // end.
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &read_events, holder, &end_events);
  if (!r) {
    end_events(holder);
    return MHD_NO;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  safety_headers(r);
  const MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return result;
}

// Built by hand because every field is an integer, so nothing needs escaping, e.g.
// {"events":3,"streams":1,...}.
std::string figures_json(const LiveState& live) {
  const LiveFigures f = live.figures();
  return "{\"events\":" + std::to_string(f.events) + ",\"streams\":" + std::to_string(f.streams) +
         ",\"streams_opened\":" + std::to_string(f.streams_opened) +
         ",\"streams_dropped\":" + std::to_string(f.streams_dropped) + ",\"resumes\":" + std::to_string(f.resumes) +
         ",\"snapshots\":" + std::to_string(f.snapshots) + ",\"queued\":" + std::to_string(f.queued) + "}";
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                      size_t* upload_size, void** state) {
  // request_to_answer decides from `state` and `upload_size` whether this call answers; when it
  // doesn't, MHD_YES keeps the connection for a later call.
  if (!bridge::request_to_answer(state, upload_size)) return MHD_YES;
  auto& x = *static_cast<WebServer::Context*>(cls);
  // The method check comes before authorisation, so a POST gets 405 without any credentials.
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "read-only: only GET\n", kText);
  if (!authorised(x, c)) {
    // With only certificate authentication there is no challenge that could help, so the reply is
    // 403. With a password file the reply is 401 carrying a Basic challenge for the realm "plant
    // page".
    if (!x.password) return reply(c, MHD_HTTP_FORBIDDEN, "a client certificate is needed\n", kText);
    const std::string body = "a user and password are needed\n";
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    safety_headers(r);
    const MHD_Result result = MHD_queue_basic_auth_fail_response(c, "plant page", r);
    MHD_destroy_response(r);
    return result;
  }
  const std::string path = url;
  if (path == "/events") return open_events(x, c);
  if (path == "/api/snapshot") return reply(c, MHD_HTTP_OK, x.live->snapshot(), kJson);
  if (path == "/api/status") return reply(c, MHD_HTTP_OK, figures_json(*x.live), kJson);
  // A missing "channel" argument and an unknown channel both give an empty history, and so 404.
  if (path == "/api/history") {
    const char* channel = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "channel");
    const std::string h = channel ? x.live->history(channel) : "";
    if (h.empty()) return reply(c, MHD_HTTP_NOT_FOUND, "no such channel\n", kText);
    return reply(c, MHD_HTTP_OK, h, kJson);
  }
  // Linear search of the embedded assets; "/index.html" is served as the asset registered at "/".
  for (size_t i = 0; i < kWebAssetCount; ++i)
    if (path == kWebAssets[i].path || (path == "/index.html" && strcmp(kWebAssets[i].path, "/") == 0))
      return reply(c, MHD_HTTP_OK, std::string(reinterpret_cast<const char*>(kWebAssets[i].data), kWebAssets[i].size),
                   kWebAssets[i].type, true);
  return reply(c, MHD_HTTP_NOT_FOUND, "not found\n", kText);
}

}  // namespace

bool loopback_address(const std::string& a) {
  if (a == "localhost" || a == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, a.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string exposure_problem(const ServerSettings& s) {
  // TLS counts as requested when either file is named, so a lone certificate or key is reported as
  // a pair problem rather than ignored.
  const bool tls = !s.tls_cert.empty() || !s.tls_key.empty();
  if (tls && (s.tls_cert.empty() || s.tls_key.empty())) return "--tls-cert and --tls-key go together";
  if (!tls && !s.client_ca.empty()) return "--client-ca needs --tls-cert and --tls-key";
  if (!tls && !s.password_file.empty())
    return "--password-file needs --tls-cert and --tls-key (a password is never sent in clear)";
  if (!loopback_address(s.address) && (!tls || (s.client_ca.empty() && s.password_file.empty())))
    return "address " + s.address +
           " is not loopback: it needs TLS (--tls-cert, --tls-key) and an authentication (--client-ca or "
           "--password-file)";
  return "";
}

WebServer::WebServer(LiveState& live) : live_(live) {}
WebServer::~WebServer() { stop(); }

int WebServer::start(const ServerSettings& s, std::string* error) {
  if (const std::string problem = exposure_problem(s); !problem.empty()) {
    *error = problem;
    return -1;
  }
  // Each start replaces the previous Context.
  context_ = std::make_unique<Context>();
  Context& x = *context_;
  x.live = &live_;
  unsigned flags = MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
  // Testing the certificate alone is enough, because exposure_problem has already ensured that the
  // certificate and key come together.
  const bool tls = !s.tls_cert.empty();
  if (tls) {
    if (!read_whole(s.tls_cert, &x.cert, error) || !read_whole(s.tls_key, &x.key, error)) return -1;
    flags |= MHD_USE_TLS;
  }
  if (!s.client_ca.empty()) {
    if (!read_whole(s.client_ca, &x.ca, error)) return -1;
    x.client_ca = true;
  }
  if (!s.password_file.empty()) {
    if (x.passwords.load(s.password_file, error) != 0) return -1;
    x.password = true;
  }
  bridge::ListenAddress address;
  if (!bridge::parse_listen_address(s.address == "localhost" ? "127.0.0.1" : s.address, s.port, &address)) {
    *error = "address " + s.address + " is not an IPv4 or IPv6 address";
    return -1;
  }
  // The TLS options only when TLS is on.
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_CONNECTION_LIMIT, 256, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, 0, nullptr},
      // Streams send a comment line every 15 s: an idle minute is a dead peer.
      {MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr},
  };
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, x.cert.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, x.key.data()});
  }
  if (x.client_ca) options.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, x.ca.data()});
  // start_http_daemon writes the bound port into `port_`, which port() returns.
  daemon_ = bridge::start_http_daemon(flags, address, &on_request, &x, std::move(options), &port_);
  if (!daemon_) {
    *error = "cannot serve the page on " + s.address + ":" + std::to_string(s.port) + ": " +
             (errno ? strerror(errno) : "the TLS certificate or key was refused");
    return -1;
  }
  return 0;
}

// Safe to call repeatedly, including from the destructor. end_streams comes first so that open
// event streams are told to end before the daemon closes its connections.
void WebServer::stop() {
  if (daemon_) {
    live_.end_streams();
    MHD_stop_daemon(daemon_);
  }
  daemon_ = nullptr;
}

}  // namespace web
