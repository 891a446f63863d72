#ifndef QRV_ENFORCEMENT_AGENT_COMMON_TESTS_TEST_EFE_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_TESTS_TEST_EFE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvalis {
namespace enforcement_agent {

// Every wait of the test front end ends after this long.
constexpr int kEfeWaitMs = 60000;

// One accepted link of the test front end; blocking with minute-long socket deadlines.
class EfeConn {
 public:
  EfeConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~EfeConn() {
    SSL_free(ssl_);
    close(fd_);
  }
  EfeConn(const EfeConn&) = delete;
  EfeConn& operator=(const EfeConn&) = delete;

  bool handshake_ok = false;

  bool WriteRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool WriteFrame(const std::string& body) { return WriteRaw(Header(body.size()) + body); }
  static std::string Header(uint32_t n) {
    const char h[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
    return std::string(h, 4);
  }
  bool ReadExact(char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      const int got = SSL_read(ssl_, out + done, static_cast<int>(n - done));
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  // One frame body; false when the link ended or the header is beyond 16 MiB.
  bool ReadFrame(std::string* body) {
    unsigned char h[4];
    if (!ReadExact(reinterpret_cast<char*>(h), 4)) return false;
    const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    if (n > 16777216) return false;
    body->resize(n);
    return ReadExact(body->data(), n);
  }
  // True once the client ended the link (within the socket deadline).
  bool WaitClosed() {
    char c;
    for (;;) {
      const int got = SSL_read(ssl_, &c, 1);
      if (got <= 0) {
        const int err = SSL_get_error(ssl_, got);
        return err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL;
      }
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// A front end on a port of its own (of the loopback address unless another is given) that asks
// for the client's certificate.
class TestEfe {
 public:
  TestEfe(const std::string& cert, const std::string& key, const std::string& ca,
          in_addr_t address = INADDR_LOOPBACK) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 8);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TestEfe() {
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  TestEfe(const TestEfe&) = delete;
  TestEfe& operator=(const TestEfe&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // The next link with its TLS handshake done or failed; null when none came in time.
  std::unique_ptr<EfeConn> Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kEfeWaitMs) != 1) return nullptr;
    return AcceptReady();
  }
  std::unique_ptr<EfeConn> AcceptReady() {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    timeval tv{kEfeWaitMs / 1000, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    auto conn = std::make_unique<EfeConn>(c, ssl);
    conn->handshake_ok = SSL_accept(ssl) == 1;
    return conn;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Index of the front end that got the next link, -1 when none did in time.
inline int AcceptAny(const std::vector<TestEfe*>& efes, std::unique_ptr<EfeConn>* conn) {
  std::vector<pollfd> fds;
  for (TestEfe* e : efes) fds.push_back({e->fd(), POLLIN, 0});
  if (poll(fds.data(), fds.size(), kEfeWaitMs) <= 0) return -1;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents & POLLIN) {
      *conn = efes[i]->AcceptReady();
      return *conn ? static_cast<int>(i) : -1;
    }
  }
  return -1;
}

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_TESTS_TEST_EFE_H_
