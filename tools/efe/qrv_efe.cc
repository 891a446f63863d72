// qrv-efe: a small enforcement front end for tests and demos. It accepts the agent's TLS link
// (the client certificate must chain to the CA), answers its registration, sends it one signed
// message made by qrv-sign, and keeps a summary of the agent's reports in a status file.
#include "enforcement_control.pb.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "whole_file.h"

namespace {

namespace pb = PolicyEnforcementProto;

// The agent's bound on a frame body, both ways.
constexpr uint32_t kMaxBody = 16u << 20;
// A peer that stops in the middle of a frame or a handshake is dropped after this long.
constexpr int kIoTimeoutSeconds = 10;

// Set only by OnSignal. The main loop tests it before each poll, and poll waits at most 500 ms, so
// a stop request is seen within about that time. The summary is then printed.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Goes to stdout for -h or --help, which exit 0, and to stderr for a bad option or a wrong
// argument count, which exit 2.
void Usage(FILE* to) {
  fprintf(to,
          "usage: qrv-efe [-m MESSAGE] [-s STATUS_FILE] [-p PORT_FILE] HOST PORT CERT KEY CA\n"
          "  listens with TLS on HOST:PORT (0: any free port, written to PORT_FILE) with the\n"
          "  certificate CERT and key KEY; agents must show a certificate that chains to CA.\n"
          "  A registered agent gets MESSAGE (a signed EFEToAgent made by qrv-sign). The summary of\n"
          "  the agent's reports is rewritten into STATUS_FILE after each report and printed at\n"
          "  SIGTERM or SIGINT.\n");
}

// What the agent reported, as the status file shows it.
struct Status {
  // The uuid from the latest registration; it stays empty until one arrives and is overwritten by
  // each later one.
  std::string agent;
  std::string agent_version;
  uint64_t registrations = 0;
  // Counts every parsed frame that is not a registration. The counters below it count only the
  // frames that carried their part.
  uint64_t reports = 0;
  uint64_t policy_version_sent = 0;
  uint64_t policy_current_version = 0;
  // Holds "none" while the agent reports error_reason 0; otherwise it holds the enum value's name.
  std::string policy_error = "none";
  uint64_t agent_config_current_version = 0;
  uint32_t signing_cert_validate_error = 0;
  uint64_t agent_stats = 0;
  uint64_t policy_stats = 0;
  // The number of per-rule entries in the latest policy stats report, replaced each time rather
  // than summed.
  uint64_t policy_rules_counted = 0;
  uint64_t state_dumps = 0;
  uint64_t deviations = 0;

  // One "key: value" line per field, in a fixed order. The status file and the summary printed at
  // exit share this text, so both read the same.
  std::string Text() const {
    std::string t;
    const auto line = [&t](const char* key, const std::string& value) {
      t += std::string(key) + ": " + value + "\n";
    };
    line("agent", agent);
    line("agent_sw_version", agent_version);
    line("registrations", std::to_string(registrations));
    line("reports", std::to_string(reports));
    line("policy_version_sent", std::to_string(policy_version_sent));
    line("policy_current_version", std::to_string(policy_current_version));
    line("policy_error", policy_error);
    line("agent_config_current_version", std::to_string(agent_config_current_version));
    line("signing_cert_validate_error", std::to_string(signing_cert_validate_error));
    line("agent_stats", std::to_string(agent_stats));
    line("policy_stats", std::to_string(policy_stats));
    line("policy_rules_counted", std::to_string(policy_rules_counted));
    line("state_dumps", std::to_string(state_dumps));
    line("deviations", std::to_string(deviations));
    return t;
  }
};

// An empty path means no status file. The text goes to PATH.tmp and is then renamed over PATH, so
// a reader sees either the previous full text or the new one and never a half-written file.
void WriteStatus(const Status& status, const std::string& path) {
  if (path.empty()) return;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << status.Text();
  }
  rename(tmp.c_str(), path.c_str());
}

// Folds one report into status. A line is printed only when the policy version, the policy error
// or the signing-certificate value differs from the stored one, so repeated reports stay quiet.
// For example, with 0 stored, a report of version 3 prints; a second report of 3 does not.
void Record(const pb::AgentToEFE& report, Status* status) {
  status->reports++;
  if (report.has_network_policy_config_status()) {
    const auto& s = report.network_policy_config_status();
    if (s.current_version() != status->policy_current_version) {
      printf("qrv-efe: agent %s enforces policy version %llu\n", status->agent.c_str(),
             static_cast<unsigned long long>(s.current_version()));
    }
    status->policy_current_version = s.current_version();
    const std::string error = s.error_reason() == 0
                                  ? "none"
                                  : pb::NetworkPolicyConfigStatus::PolicyErrorReason_Name(s.error_reason());
    if (error != status->policy_error) printf("qrv-efe: policy error: %s\n", error.c_str());
    status->policy_error = error;
  }
  if (report.has_agent_config_status()) {
    status->agent_config_current_version = report.agent_config_status().current_version();
  }
  // This field is read from every report, whether set or not, so a report without it stores the
  // field's default.
  if (report.signing_cert_validate_error() != status->signing_cert_validate_error) {
    printf("qrv-efe: signing certificate check: %u\n", report.signing_cert_validate_error());
  }
  status->signing_cert_validate_error = report.signing_cert_validate_error();
  if (report.has_agent_stats()) status->agent_stats++;
  if (report.has_network_policy_stats()) {
    status->policy_stats++;
    status->policy_rules_counted = static_cast<uint64_t>(report.network_policy_stats().policy_stats_size());
  }
  if (report.has_full_state_dump()) status->state_dumps++;
  if (report.has_policy_deviation()) status->deviations++;
  // Flushed so that a parent process reading stdout through a pipe sees each change as it happens.
  fflush(stdout);
}

// SSL_free does not close the socket handed over by SSL_set_fd, so the deleter reads the fd first
// and then closes it itself. Resetting an SslPtr therefore sends the TLS close notify, frees the
// link and closes its socket.
struct SslDeleter {
  void operator()(SSL* ssl) const {
    SSL_shutdown(ssl);
    const int fd = SSL_get_fd(ssl);
    SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Loops until all length bytes have arrived. Any SSL_read result of 0 or less fails the whole
// read; this covers a closed link, an error or the 10 s SO_RCVTIMEO expiring.
bool ReadExact(SSL* ssl, void* data, size_t length) {
  auto* p = static_cast<char*>(data);
  while (length > 0) {
    const int n = SSL_read(ssl, p, static_cast<int>(length));
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// One frame: a 4-byte big-endian body length of 1 to 16 MiB, then the body.
bool ReadFrame(SSL* ssl, std::string* body) {
  uint32_t header = 0;
  if (!ReadExact(ssl, &header, sizeof header)) return false;
  const uint32_t length = ntohl(header);
  // kMaxBody is 16u << 20 = 16777216. A length of 0 is refused as well, so every accepted frame
  // has a body.
  if (length == 0 || length > kMaxBody) {
    fprintf(stderr, "qrv-efe: frame of %u bytes refused\n", length);
    return false;
  }
  // Resized first so that body->data() has room for exactly length bytes.
  body->resize(length);
  return ReadExact(ssl, body->data(), length);
}

// Refuses the same lengths that ReadFrame refuses. Header and body are joined and sent in a single
// SSL_write, and success requires the whole frame to be written.
bool WriteFrame(SSL* ssl, const std::string& body) {
  if (body.empty() || body.size() > kMaxBody) return false;
  const uint32_t header = htonl(static_cast<uint32_t>(body.size()));
  std::string frame(reinterpret_cast<const char*>(&header), sizeof header);
  frame += body;
  return SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
}

// Uses only the first getaddrinfo result. SO_REUSEADDR lets a restart bind while old connections
// linger. Returns the listening fd, or -1 after printing the reason.
int Listen(const char* host, const char* port, const std::string& port_file) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (const int rc = getaddrinfo(host, port, &hints, &res); rc != 0) {
    fprintf(stderr, "qrv-efe: %s: %s\n", host, gai_strerror(rc));
    return -1;
  }
  const int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool ok = fd >= 0 && bind(fd, res->ai_addr, res->ai_addrlen) == 0 && listen(fd, 8) == 0;
  freeaddrinfo(res);
  if (!ok) {
    perror("qrv-efe: listen");
    if (fd >= 0) close(fd);
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // For PORT "0" the kernel picks a free port. getsockname reads it back so that the log line and
  // PORT_FILE hold the real number.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  printf("qrv-efe: listening on %s:%d\n", host, bound);
  fflush(stdout);
  if (!port_file.empty()) {
    // Written via a .tmp file and a rename, so a process waiting for PORT_FILE never reads a
    // partial number.
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << bound << "\n";
    rename(tmp.c_str(), port_file.c_str());
  }
  return fd;
}

// A new agent link with its handshake done, or none.
SslPtr Accept(int listen_fd, SSL_CTX* ctx) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  // The timeouts cover the handshake as well as every later read and write on this link, so a
  // stalled peer makes SSL_accept or ReadExact fail after 10 s.
  const timeval timeout{kIoTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    // The fd is not yet attached to an SSL, so the deleter would not close it; it is closed here.
    close(fd);
    return nullptr;
  }
  SSL_set_fd(ssl.get(), fd);
  // With the context's verify flags, a client without a certificate that chains to CA fails here.
  // Returning nullptr lets the deleter close the attached fd.
  if (SSL_accept(ssl.get()) != 1) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    fprintf(stderr, "qrv-efe: handshake failed: %s\n", text);
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

// Handles one frame of the agent; false when the link is to be dropped.
bool Serve(SSL* ssl, const std::string& message, Status* status) {
  // Reads exactly one frame per call. Only a failed read or write drops the link; a body that does
  // not parse is logged and the link is kept.
  std::string body;
  pb::AgentToEFE report;
  if (!ReadFrame(ssl, &body)) return false;
  if (!report.ParseFromString(body)) {
    fprintf(stderr, "qrv-efe: a report of %zu bytes does not parse\n", body.size());
    return true;
  }
  // Each registration, including a repeat on the same link, gets a response with status true and
  // the agent's own uuid echoed back. It then gets the preloaded message again, if there is one.
  if (report.has_registration_request()) {
    const auto& request = report.registration_request();
    status->agent = request.uuid();
    status->agent_version = request.agent_sw_version();
    status->registrations++;
    printf("qrv-efe: agent %s (version %s) registers\n", request.uuid().c_str(),
           request.agent_sw_version().c_str());
    fflush(stdout);
    pb::EFEToAgent answer;
    answer.mutable_registration_response()->set_status(true);
    answer.mutable_registration_response()->set_uuid(request.uuid());
    if (!WriteFrame(ssl, answer.SerializeAsString())) return false;
    if (!message.empty()) {
      if (!WriteFrame(ssl, message)) return false;
      pb::EFEToAgent sent;
      // The parse result is not checked here because main refuses a message file that does not
      // parse. This parse only reads back the versions for the log and the status.
      sent.ParseFromString(message);
      status->policy_version_sent = sent.network_policy_config_version();
      printf("qrv-efe: sent policy version %llu, agent configuration version %llu\n",
             static_cast<unsigned long long>(sent.network_policy_config_version()),
             static_cast<unsigned long long>(sent.agent_config_version()));
      fflush(stdout);
    }
    return true;
  }
  Record(report, status);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string message_file, status_file, port_file;
  // --help maps to 'h', so both spellings reach the same case.
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "m:s:p:h", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'm': message_file = optarg; break;
      case 's': status_file = optarg; break;
      case 'p': port_file = optarg; break;
      case 'h': Usage(stdout); return 0;
      // Any other getopt_long result, such as '?' for an unknown option or a missing option
      // argument, ends with usage on stderr and exit 2.
      default: Usage(stderr); return 2;
    }
  }
  if (argc - optind != 5) {
    Usage(stderr);
    return 2;
  }
  const char* host = argv[optind];
  const char* port = argv[optind + 1];
  const char* cert = argv[optind + 2];
  const char* key = argv[optind + 3];
  const char* ca = argv[optind + 4];

  std::string message;
  // The message is read and checked before any certificate or socket work, so a bad -m fails with
  // exit 1 even when CERT, KEY and CA are not real files. An empty file is refused as well, since
  // WriteFrame would refuse an empty body.
  if (!message_file.empty()) {
    std::string why;
    if (!qrv_tools::ReadWhole(message_file, &message, &why)) {
      fprintf(stderr, "qrv-efe: can not read %s: %s\n", message_file.c_str(), why.c_str());
      return 1;
    }
    pb::EFEToAgent check;
    if (message.empty() || !check.ParseFromString(message)) {
      fprintf(stderr, "qrv-efe: %s holds no EFEToAgent message\n", message_file.c_str());
      return 1;
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx.get(), ca, nullptr) != 1) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    fprintf(stderr, "qrv-efe: certificates: %s\n", text);
    return 1;
  }
  // Makes the handshake fail for a client that sends no certificate or one that does not verify
  // against CA.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  const int listen_fd = Listen(host, port, port_file);
  if (listen_fd < 0) return 1;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, a write to a link the agent has closed returns an error that drops the
  // link, rather than ending the process.
  signal(SIGPIPE, SIG_IGN);

  Status status;
  // Written once before any link exists, so the status file is present with zero counts from the
  // start.
  WriteStatus(status, status_file);
  SslPtr link;
  while (!g_stop) {
    // A link that has bytes buffered in TLS is served before waiting again.
    if (link && SSL_pending(link.get()) > 0) {
      if (!Serve(link.get(), message, &status)) link.reset();
      WriteStatus(status, status_file);
      continue;
    }
    // poll ignores an entry whose fd is -1, so without a link only the listening socket is
    // watched.
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {link ? SSL_get_fd(link.get()) : -1, POLLIN, 0}};
    // A timeout, or -1 when a signal interrupts poll, just loops back to test g_stop.
    if (poll(fds, 2, 500) <= 0) continue;
    // When both sockets are ready, the accept goes first. If the old link is kept, its data is
    // served on a later round.
    if (fds[0].revents & POLLIN) {
      // The agent keeps one link: a new one replaces the old.
      if (SslPtr next = Accept(listen_fd, ctx.get())) link = std::move(next);
    } else if (fds[1].revents != 0) {
      // The status file is rewritten after every frame, including the one that ends the link.
      if (!Serve(link.get(), message, &status)) {
        printf("qrv-efe: link closed\n");
        fflush(stdout);
        link.reset();
      }
      WriteStatus(status, status_file);
    }
  }
  close(listen_fd);
  // Printed once, after a stop signal, from the same text as the status file.
  printf("== front end status ==\n%s", status.Text().c_str());
  return 0;
}
