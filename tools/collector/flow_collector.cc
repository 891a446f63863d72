// flow-collector: a small collector for tests and demos. It receives FlowInfoFromSensor messages as
// UDP datagrams, as length-prefixed frames on TLS connections, or from a file of such frames, and
// prints each one in protocol-buffer text form.
#include "flow_info.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <google/protobuf/text_format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// A frame larger than this is not a collector message; the connection is dropped.
constexpr uint32_t kMaxFrame = 16u << 20;
constexpr size_t kMaxDatagram = 65535;

// Set only by on_signal; done() reads it, and each loop polls with a 200 ms timeout, so SIGINT or
// SIGTERM ends the run within about that long.
volatile sig_atomic_t g_stop = 0;

struct options {
  long max_messages = 0;  // 0: no limit
  int idle_seconds = 0;   // 0: wait for ever
  bool compact = false;
  // When set, print_message prints the summary lines and ignores compact.
  bool summary = false;
  // Read only by run_file.
  bool follow = false;
  const char *port_file = nullptr;
};

options g_opts;
// Counted before parsing, so messages that do not parse also count toward -n.
long g_count = 0;
// Starts at program start and moves on each message; done() measures the -t idle time from it.
time_t g_last_activity = 0;

void on_signal(int) { g_stop = 1; }

void usage(FILE *to) {
  fprintf(to,
          "usage: flow-collector [-n count] [-t idle_seconds] [-c|-s] [-p port_file] udp HOST PORT\n"
          "       flow-collector [...] tls HOST PORT CERT KEY [CLIENT_CA]\n"
          "       flow-collector [...] [-f] file PATH\n"
          "  -n  stop after count messages     -t  stop after idle_seconds without a message\n"
          "  -c  one line per message           -p  write the bound port into port_file\n"
          "  -f  keep reading a growing file      -s  one line per flow record\n");
}

// True on a signal, on reaching -n, or after -t idle seconds; for example with -t 5 and the last
// message at time 100, it returns true from time 105.
bool done() {
  if (g_stop) {
    return true;
  }
  if (g_opts.max_messages > 0 && g_count >= g_opts.max_messages) {
    return true;
  }
  return g_opts.idle_seconds > 0 && time(nullptr) - g_last_activity >= g_opts.idle_seconds;
}

// Only 4- and 16-byte addresses are converted; any other length prints as "?".
std::string address_text(const std::string &bytes) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (bytes.size() == 4) {
    inet_ntop(AF_INET, bytes.data(), text, sizeof(text));
  } else if (bytes.size() == 16) {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
  }
  return text;
}

// One line per flow record: key, packets, bytes, duration and, when looked up, the process;
// other envelopes by their kind.
void print_summary(const SensorProto::FlowInfoFromSensor &msg) {
  for (const auto &fi : msg.flow_info()) {
    const auto &k = fi.key();
    // Only the first flow_features entry is shown; a record without one prints 0 packets and 0
    // bytes.
    uint64_t packets = fi.flow_features_size() > 0 ? fi.flow_features(0).packet_count() : 0;
    uint64_t bytes = fi.flow_features_size() > 0 ? fi.flow_features(0).byte_count() : 0;
    // Times are split into seconds and six-digit fractions, so 1500000123 prints as 1500.000123.
    printf("%s flow %s:%u -> %s:%u proto %u  packets %llu bytes %llu  start %llu.%06llu end %llu.%06llu",
           msg.host_name().c_str(), address_text(k.src_address()).c_str(), k.src_port(),
           address_text(k.dst_address()).c_str(), k.dst_port(), k.proto(), static_cast<unsigned long long>(packets),
           static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(fi.start_time() / 1000000),
           static_cast<unsigned long long>(fi.start_time() % 1000000),
           static_cast<unsigned long long>(fi.end_time() / 1000000),
           static_cast<unsigned long long>(fi.end_time() % 1000000));
    if (fi.has_process_id()) {
      printf("  pid %d", fi.process_id());
    }
    printf("\n");
  }
  if (msg.has_host_interface_info()) {
    printf("%s interfaces: %d\n", msg.host_name().c_str(), msg.host_interface_info().interface_info_size());
  }
  if (msg.has_machine_info()) {
    const auto &mi = msg.machine_info();
    int events = 0;
    for (const auto &pi : mi.process_info()) {
      events += pi.forensic_events_size();
    }
    // An inventory comes in several messages; each names the run's total.
    std::string total;
    if (mi.has_total_package_count()) total = " of " + std::to_string(mi.total_package_count());
    printf("%s machine info %s: processes %d packages %d%s forensic events %d\n", msg.host_name().c_str(),
           SensorProto::MachineInfo::UpdateType_Name(mi.update_type()).c_str(), mi.process_info_size(),
           mi.package_info_size(), total.c_str(), events);
  }
  if (msg.has_stats_from_sensor()) {
    printf("%s sensor statistics\n", msg.host_name().c_str());
  }
  fflush(stdout);
}

void print_message(const uint8_t *data, size_t size, const char *from) {
  g_last_activity = time(nullptr);
  g_count++;
  SensorProto::FlowInfoFromSensor msg;
  // The int cast cannot overflow here, since frames are capped at kMaxFrame (16 MiB) and datagrams
  // at 65535 bytes.
  if (!msg.ParseFromArray(data, static_cast<int>(size))) {
    printf("# message %ld: %zu bytes from %s do not parse\n", g_count, size, from);
    fflush(stdout);
    return;
  }
  if (g_opts.summary) {
    print_summary(msg);
    return;
  }
  std::string text;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(g_opts.compact);
  printer.PrintToString(msg, &text);
  if (g_opts.compact) {
    printf("%s\n", text.c_str());
  } else {
    printf("# message %ld: %zu bytes from %s\n%s\n", g_count, size, from, text.c_str());
  }
  fflush(stdout);
}

// Splits complete frames (4-byte length in host order, then the message) off the front of buf.
// Returns false when a frame announces an impossible length.
bool drain_frames(std::vector<uint8_t> &buf, const char *from) {
  // Walks the buffer with an offset and erases once at the end; e.g. 10 bytes holding length 4 and
  // 4 message bytes print one message and leave 2 bytes for the next read.
  size_t off = 0;
  while (buf.size() - off >= 4) {
    uint32_t len;
    // memcpy reads the length without needing the 4 bytes to be aligned.
    memcpy(&len, buf.data() + off, 4);
    if (len > kMaxFrame) {
      fprintf(stderr, "flow-collector: frame of %u bytes from %s refused\n", len, from);
      return false;
    }
    // A frame whose body has not fully arrived stays in buf until more bytes come.
    if (buf.size() - off - 4 < len) {
      break;
    }
    print_message(buf.data() + off + 4, len, from);
    off += 4 + len;
    // When done() ends the run, later complete frames are left unprinted in buf.
    if (done()) {
      break;
    }
  }
  // Removes only the consumed prefix, so a partial frame keeps its position at the front.
  buf.erase(buf.begin(), buf.begin() + static_cast<long>(off));
  return true;
}

// Uses only the first getaddrinfo result; a stream socket also gets a listen backlog of 16.
int bind_socket(const char *host, const char *port, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) {
    fprintf(stderr, "flow-collector: %s: %s\n", host, gai_strerror(rc));
    return -1;
  }
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 ||
      (socktype == SOCK_STREAM && listen(fd, 16) != 0)) {
    perror("flow-collector: bind");
    freeaddrinfo(res);
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  // The bound port is read back from the socket, so a requested port of 0 reports the port the
  // system chose.
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  fprintf(stderr, "flow-collector: listening on %s:%d\n", host, bound);
  if (g_opts.port_file != nullptr) {
    // Writing a temporary file and renaming it means a reader of port_file sees either no file or
    // the whole number.
    std::string tmp = std::string(g_opts.port_file) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f != nullptr) {
      fprintf(f, "%d\n", bound);
      fclose(f);
      rename(tmp.c_str(), g_opts.port_file);
    }
  }
  return fd;
}

int run_udp(const char *host, const char *port) {
  int fd = bind_socket(host, port, SOCK_DGRAM);
  if (fd < 0) {
    return 1;
  }
  std::vector<uint8_t> buf(kMaxDatagram);
  while (!done()) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) {
      continue;
    }
    sockaddr_storage from{};
    socklen_t flen = sizeof(from);
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 0) {
      continue;
    }
    // Only IPv4 senders are shown by address; other families are labelled "udp".
    char addr[INET6_ADDRSTRLEN + 8] = "udp";
    if (from.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&from)->sin_addr, addr, sizeof(addr));
    }
    print_message(buf.data(), static_cast<size_t>(n), addr);
  }
  close(fd);
  return 0;
}

// Owns its SSL object and descriptor and frees whichever is still set; buf holds bytes not yet
// split into frames.
struct tls_client {
  int fd = -1;
  SSL *ssl = nullptr;
  std::vector<uint8_t> buf;
  ~tls_client() {
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Reads what the connection has; false when it is finished.
bool serve_tls_client(tls_client &c) {
  // Reads until the library asks to wait, since decrypted data it already holds does not show up
  // in poll; clients are non-blocking, so the wait returns WANT_READ instead of blocking.
  uint8_t chunk[16384];
  for (;;) {
    int n = SSL_read(c.ssl, chunk, sizeof(chunk));
    if (n > 0) {
      c.buf.insert(c.buf.end(), chunk, chunk + n);
      if (!drain_frames(c.buf, "tls")) {
        return false;
      }
      continue;
    }
    int err = SSL_get_error(c.ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      return true;
    }
    // Only library errors are printed; a clean close or a system error ends the connection
    // silently.
    if (err == SSL_ERROR_SSL) {
      unsigned long code = ERR_get_error();
      char text[256];
      ERR_error_string_n(code, text, sizeof(text));
      fprintf(stderr, "flow-collector: tls: %s\n", text);
    }
    return false;
  }
}

int run_tls(const char *host, const char *port, const char *cert, const char *key, const char *client_ca) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    fprintf(stderr, "flow-collector: cannot load %s / %s\n", cert, key);
    return 1;
  }
  if (client_ca != nullptr) {
    if (SSL_CTX_load_verify_locations(ctx, client_ca, nullptr) != 1) {
      fprintf(stderr, "flow-collector: cannot load %s\n", client_ca);
      return 1;
    }
    // With a CA given, a client must present a certificate that verifies against it, or the
    // handshake fails.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  int lfd = bind_socket(host, port, SOCK_STREAM);
  if (lfd < 0) {
    return 1;
  }
  std::vector<std::unique_ptr<tls_client>> clients;
  while (!done()) {
    // Rebuilt each round with the listener at index 0, so entry i matches clients[i - 1]; a client
    // accepted this round is polled from the next round.
    std::vector<pollfd> pfds;
    pfds.push_back({lfd, POLLIN, 0});
    for (auto &c : clients) {
      pfds.push_back({c->fd, POLLIN, 0});
    }
    if (poll(pfds.data(), pfds.size(), 200) <= 0) {
      continue;
    }
    if (pfds[0].revents & POLLIN) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        auto c = std::make_unique<tls_client>();
        c->fd = fd;
        c->ssl = SSL_new(ctx);
        SSL_set_fd(c->ssl, fd);
        SSL_set_accept_state(c->ssl);
        fprintf(stderr, "flow-collector: connection accepted\n");
        clients.push_back(std::move(c));
      }
    }
    for (size_t i = 1; i < pfds.size(); i++) {
      if (pfds[i].revents == 0) {
        continue;
      }
      tls_client &c = *clients[i - 1];
      if (!serve_tls_client(c)) {
        fprintf(stderr, "flow-collector: connection closed\n");
        // Closing here and setting fd to -1 marks the client for erase_if and keeps the destructor
        // from closing it again; the destructor still frees the SSL object.
        close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const std::unique_ptr<tls_client> &c) { return c->fd < 0; });
  }
  // Clients are freed before the context their SSL objects were made from.
  clients.clear();
  close(lfd);
  SSL_CTX_free(ctx);
  return 0;
}

// Without -f, end of file ends the run; with -f, it polls for growth every 50 ms until done().
int run_file(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  std::vector<uint8_t> buf;
  uint8_t chunk[65536];
  while (!done()) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      buf.insert(buf.end(), chunk, chunk + n);
      if (!drain_frames(buf, path)) {
        close(fd);
        return 1;
      }
      continue;
    }
    if (n < 0 || !g_opts.follow) {
      break;
    }
    usleep(50000);
  }
  // Leftover bytes are reported only when the file ran out, not when done() stopped the reading
  // early.
  if (!buf.empty() && !done()) {
    fprintf(stderr, "flow-collector: %zu bytes of an incomplete frame at the end of %s\n", buf.size(), path);
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "n:t:cfsp:h", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'n':
        // Text that does not read as a number gives 0, which means no limit.
        g_opts.max_messages = strtol(optarg, nullptr, 10);
        break;
      case 't':
        g_opts.idle_seconds = static_cast<int>(strtol(optarg, nullptr, 10));
        break;
      case 'c':
        g_opts.compact = true;
        break;
      case 's':
        g_opts.summary = true;
        break;
      case 'f':
        g_opts.follow = true;
        break;
      case 'p':
        g_opts.port_file = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // A write to a peer that has gone away, as during a TLS handshake, then fails with an error
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  g_last_activity = time(nullptr);
  int rest = argc - optind;
  char **a = argv + optind;
  // The mode word and argument count choose the mode; anything else prints usage and exits 2,
  // while setup failures in a mode exit 1.
  if (rest == 3 && strcmp(a[0], "udp") == 0) {
    return run_udp(a[1], a[2]);
  }
  if ((rest == 5 || rest == 6) && strcmp(a[0], "tls") == 0) {
    return run_tls(a[1], a[2], a[3], a[4], rest == 6 ? a[5] : nullptr);
  }
  if (rest == 2 && strcmp(a[0], "file") == 0) {
    return run_file(a[1]);
  }
  usage(stderr);
  return 2;
}
