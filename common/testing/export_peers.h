// Real peers for the export tests: a UDP listener, a TLS server with certificates made by the test,
// temporary directories and a runner for external commands.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace export_test {

// Runs a program with its arguments (no shell); returns its exit status.
inline int run_command(const std::vector<std::string> &argv, bool quiet = true) {
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Splits a stream of collector frames (4-byte host-order length, then the message).
inline std::vector<std::string> split_frames(const std::string &data, bool *complete = nullptr) {
  std::vector<std::string> frames;
  size_t off = 0;
  while (data.size() - off >= 4) {
    uint32_t len;
    memcpy(&len, data.data() + off, 4);
    if (data.size() - off - 4 < len) break;
    frames.push_back(data.substr(off + 4, len));
    off += 4 + len;
  }
  if (complete != nullptr) *complete = off == data.size();
  return frames;
}

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A UDP socket bound to an address of its own on loopback; collects datagrams on demand.
class UdpListener {
 public:
  explicit UdpListener(const char *addr = "127.0.0.2") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpListener() { close(fd_); }
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // Datagrams that arrive within timeout_ms of each other.
  std::vector<std::string> receive(int timeout_ms = 300) {
    std::vector<std::string> out;
    std::vector<char> buf(70000);
    for (;;) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) break;
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Certificates for the TLS tests, made with the openssl command in a directory of their own.
struct TestCerts {
  std::string dir;
  std::string ca, client_cert, client_key;
  std::string server_cert, server_key;          // signed by ca, SAN IP:127.0.0.2 and DNS:localhost
  std::string rogue_cert, rogue_key;            // right names, signed by another CA
  std::string wrong_name_cert, wrong_name_key;  // signed by ca, CN 127.0.0.2 but SAN DNS:other.example
  std::string self_signed_cert, self_signed_key;
  bool ok = false;

  static bool make_key_and_csr(const std::string &key, const std::string &csr, const std::string &cn) {
    return run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key, "-out", csr, "-subj", "/CN=" + cn}) == 0;
  }
  static bool make_ca(const std::string &key, const std::string &cert, const std::string &cn) {
    return run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn}) == 0;
  }
  bool sign(const std::string &csr, const std::string &ca_cert, const std::string &ca_key, const std::string &out,
            const std::string &san) {
    std::string ext = dir + "/ext.cnf";
    FILE *f = fopen(ext.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "%s\n", san.empty() ? "basicConstraints=CA:FALSE" : ("subjectAltName=" + san).c_str());
    fclose(f);
    return run_command({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                        "-out", out, "-days", "2", "-extfile", ext}) == 0;
  }

  explicit TestCerts(const std::string &d) : dir(d) {
    ca = dir + "/ca.pem";
    std::string ca_key = dir + "/ca.key";
    std::string rogue_ca = dir + "/rogue_ca.pem", rogue_ca_key = dir + "/rogue_ca.key";
    client_cert = dir + "/client.pem";
    client_key = dir + "/client.key";
    server_cert = dir + "/server.pem";
    server_key = dir + "/server.key";
    rogue_cert = dir + "/rogue.pem";
    rogue_key = dir + "/rogue.key";
    wrong_name_cert = dir + "/wrong.pem";
    wrong_name_key = dir + "/wrong.key";
    self_signed_cert = dir + "/self.pem";
    self_signed_key = dir + "/self.key";
    std::string csr = dir + "/req.csr";
    ok = make_ca(ca_key, ca, "Export Test CA") && make_ca(rogue_ca_key, rogue_ca, "Rogue CA") &&
         make_key_and_csr(client_key, csr, "sensor") && sign(csr, ca, ca_key, client_cert, "") &&
         make_key_and_csr(server_key, csr, "collector") &&
         sign(csr, ca, ca_key, server_cert, "IP:127.0.0.2,DNS:localhost") &&
         make_key_and_csr(rogue_key, csr, "127.0.0.2") &&
         sign(csr, rogue_ca, rogue_ca_key, rogue_cert, "IP:127.0.0.2,DNS:localhost") &&
         make_key_and_csr(wrong_name_key, csr, "127.0.0.2") &&
         sign(csr, ca, ca_key, wrong_name_cert, "DNS:other.example") &&
         run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", self_signed_key, "-out", self_signed_cert, "-days", "2", "-subj", "/CN=127.0.0.2",
                      "-addext", "subjectAltName=IP:127.0.0.2"}) == 0;
  }
};

// A TLS collector on loopback: requires a client certificate from the CA and keeps the bytes received.
class TlsServer {
 public:
  TlsServer(const std::string &cert, const std::string &key, const std::string &client_ca, const char *addr = "127.0.0.2",
            int port = 0) {
    // A client that gives up during the handshake makes the server's next write fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, client_ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() { stop(); }
  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  // Everything received, over all sessions.
  std::string data() {
    std::lock_guard<std::mutex> g(mu_);
    return data_;
  }
  // Every session that completed its handshake has ended.
  bool settled() const { return finished_ > 0 && finished_ == handshakes_; }
  int handshakes() const { return handshakes_; }
  // A slow collector: pauses pause_ms after each read; a negative pause stops reading until changed.
  void read_slowly(int pause_ms) { read_pause_ms_ = pause_ms; }
  // A collector that dies: each connection is closed right after its handshake, unread.
  void close_after_handshake() { close_after_handshake_ = true; }
  // A distant collector: each connection is answered pause_ms after it was accepted.
  void answer_after(int pause_ms) { answer_after_ms_ = pause_ms; }
  // Connections that completed the handshake and have since been closed by the peer; once the
  // sensor has exited and this counts its connection, data() holds all it sent.
  int finished_sessions() const { return finished_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (int pause = answer_after_ms_; pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      timeval tv{0, 100000};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      SSL *ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      bool up = false;
      for (int tries = 0; tries < 30 && !stop_; tries++) {
        int r = SSL_accept(ssl);
        if (r == 1) {
          up = true;
          break;
        }
        int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && !(err == SSL_ERROR_SYSCALL && errno == EAGAIN)) break;
      }
      if (up && close_after_handshake_) {
        handshakes_++;
        SSL_free(ssl);
        close(c);
        finished_++;
        continue;
      }
      if (up) {
        handshakes_++;
        char buf[16384];
        while (!stop_) {
          int pause = read_pause_ms_;
          if (pause != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause < 0 ? 10 : pause));
            if (pause < 0) continue;
          }
          int n = SSL_read(ssl, buf, sizeof(buf));
          if (n > 0) {
            std::lock_guard<std::mutex> g(mu_);
            data_.append(buf, static_cast<size_t>(n));
            continue;
          }
          int err = SSL_get_error(ssl, n);
          if (err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            ERR_clear_error();
            continue;
          }
          break;
        }
        finished_++;
      }
      ERR_clear_error();
      SSL_free(ssl);
      close(c);
    }
  }

  SSL_CTX *ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> read_pause_ms_{0};
  std::atomic<bool> close_after_handshake_{false};
  std::atomic<int> answer_after_ms_{0};
  std::thread thread_;
  std::mutex mu_;
  std::string data_;
};

}  // namespace export_test
