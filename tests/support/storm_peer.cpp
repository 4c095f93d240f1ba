// ksp_storm_peer <port> <silent|hello|certified:<folder>> <count> <source address>...
//
// A storm from another local account against a request listener on
// 127.0.0.1:<port>, for the tests and benchmarks of kspd's connection
// budgets. It keeps <count> connections, the i-th from source address
// i mod n, and opens each again as soon as the server closes it: "silent"
// ones send nothing, "hello" ones send a TLS ClientHello and nothing more
// (a handshake left half-open), "certified" ones finish the handshake with
// <folder>/client.pem and client.key and then send nothing (busy: they
// wait for their first request until the server gives up on them).
// Started as root it first becomes the account 65534 (another account than
// the server's and its clients'). Prints "storming" once every connection
// has been set up once, and on SIGTERM the number of connections it
// opened, then ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

struct Slot {
  int fd = -1;
  SSL* ssl = nullptr;
  bool connecting = false;
  bool handshaking = false;  // certified: the handshake goes on
  bool want_write = false;
  bool set_up = false;       // counted once towards "storming"
};

enum class Mode { silent, hello, certified };

int g_port = 0;
Mode g_mode = Mode::silent;
SSL_CTX* g_ctx = nullptr;
unsigned long long g_opened = 0;

void drop(Slot& s) {
  if (s.ssl) SSL_free(s.ssl);  // frees nothing of the socket's
  if (s.fd >= 0) close(s.fd);
  bool set_up = s.set_up;
  s = Slot{};
  s.set_up = set_up;  // counted once
}

// Starts a non-blocking connection from `source`; false when the system
// refuses at once (the slot is tried again on the next round).
bool open_slot(Slot& s, const std::string& source) {
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(g_port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    drop(s);
    return false;
  }
  s.connecting = true;
  ++g_opened;
  return true;
}

// The certified handshake goes on; false when it failed.
bool shake(Slot& s) {
  int r = SSL_connect(s.ssl);
  if (r == 1) {
    s.handshaking = s.want_write = false;
    return true;
  }
  int error = SSL_get_error(s.ssl, r);
  ERR_clear_error();
  s.want_write = error == SSL_ERROR_WANT_WRITE;
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// The connection is up: a ClientHello goes out, or the whole handshake.
bool connected(Slot& s) {
  int error = 0;
  socklen_t n = sizeof error;
  if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0 || error != 0) return false;
  s.connecting = false;
  if (g_mode == Mode::silent) return true;
  s.ssl = SSL_new(g_ctx);
  if (!s.ssl || SSL_set_fd(s.ssl, s.fd) != 1) return false;
  if (g_mode == Mode::certified) {
    s.handshaking = true;
    return shake(s);
  }
  int r = SSL_connect(s.ssl);  // writes the ClientHello, then would wait for the server's answer
  ERR_clear_error();
  return r <= 0 && SSL_get_error(s.ssl, r) == SSL_ERROR_WANT_READ;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 2 ? argv[2] : "";
  std::string folder = mode.compare(0, 10, "certified:") == 0 ? mode.substr(10) : "";
  if (argc < 5 || (mode != "silent" && mode != "hello" && folder.empty())) {
    fprintf(stderr, "usage: ksp_storm_peer <port> <silent|hello|certified:<folder>> <count> <source address>...\n");
    return 2;
  }
  g_port = atoi(argv[1]);
  g_mode = mode == "silent" ? Mode::silent : mode == "hello" ? Mode::hello : Mode::certified;
  size_t count = strtoul(argv[3], nullptr, 10);
  std::vector<std::string> sources(argv + 4, argv + argc);
  g_ctx = SSL_CTX_new(TLS_client_method());
  if (!g_ctx) return 1;
  SSL_CTX_set_verify(g_ctx, SSL_VERIFY_NONE, nullptr);
  // The certificate is read before the account changes.
  if (!folder.empty() &&
      (SSL_CTX_use_certificate_file(g_ctx, (folder + "/client.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_use_PrivateKey_file(g_ctx, (folder + "/client.key").c_str(), SSL_FILETYPE_PEM) != 1)) {
    fprintf(stderr, "ksp_storm_peer: cannot load the client certificate of %s\n", folder.c_str());
    return 1;
  }
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    perror("ksp_storm_peer: cannot become account 65534");
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::vector<Slot> slots(count);
  size_t set_up = 0;
  bool announced = false;
  std::vector<pollfd> p;
  while (!g_stop) {
    bool all_open = true;
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i].fd < 0 && !open_slot(slots[i], sources[i % sources.size()])) all_open = false;
    for (Slot& s : slots)
      if (s.fd >= 0 && !s.connecting && !s.handshaking && !s.set_up) {
        s.set_up = true;
        ++set_up;
      }
    if (set_up == slots.size() && !announced) {
      printf("storming\n");
      fflush(stdout);
      announced = true;
    }
    p.clear();
    for (const Slot& s : slots)
      p.push_back({s.fd, static_cast<short>(s.connecting || s.want_write ? POLLOUT : POLLIN), 0});
    // A refused open is tried again a little later, not at once.
    if (poll(p.data(), p.size(), all_open ? -1 : 10) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.fd < 0 || !p[i].revents) continue;
      if (s.connecting) {
        if (!connected(s)) drop(s);
        continue;
      }
      if (s.handshaking) {
        if (!shake(s)) drop(s);
        continue;
      }
      // The server's answer to the ClientHello is read and dropped; an end
      // of the connection opens it again.
      char sink[16384];
      ssize_t n = recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) drop(s);
    }
  }
  for (Slot& s : slots) drop(s);
  SSL_CTX_free(g_ctx);
  printf("opened %llu\n", g_opened);
  return 0;
}
