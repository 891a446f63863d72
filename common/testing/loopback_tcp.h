// A connected TCP pair on loopback made by a test, with both ends' addresses and socket inodes.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace qrv_test {

// addr holds the address in network byte order: an IPv4 address fills its first 4 bytes and leaves
// the rest zero, an IPv6 one fills all 16. port is in host byte order.
struct Endpoint {
  uint8_t addr[16];
  uint16_t port;
};

// A connected pair on loopback: the client (family `client_family`) to a listener of `server_family`
// (AF_INET6 listens dual-stack on ::).
class LoopbackTcp {
 public:
  // The listener's address has port 0, so the kernel picks a free port, and getsockname reads that
  // port back. An AF_INET6 listener binds to :: because its zeroed sin6_addr is the any-address.
  // Each failure is only an EXPECT, so construction goes on with whatever descriptors it got.
  LoopbackTcp(int client_family, int server_family) {
    listener_ = socket(server_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (server_family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      len = sizeof(*a);
    }
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&ss), len), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    uint16_t port = server_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                                             : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    client_ = socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    if (client_family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&to);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      len = sizeof(*a);
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      len = sizeof(*a);
    }
    EXPECT_EQ(connect(client_, reinterpret_cast<sockaddr *>(&to), len), 0);
    // connect returns before accept because the connection completes into the listener's backlog
    // of 1; accept then takes it.
    accepted_ = accept(listener_, nullptr, nullptr);
    EXPECT_GE(accepted_, 0);
    // Both endpoints are the client's view. remote_ is the listener's address as reached by the
    // client, so an IPv4 client to a dual-stack listener records IPv4 addresses.
    local_ = Name(client_, getsockname);
    remote_ = Name(client_, getpeername);
  }
  LoopbackTcp(const LoopbackTcp &) = delete;
  LoopbackTcp &operator=(const LoopbackTcp &) = delete;
  ~LoopbackTcp() {
    close(accepted_);
    close(client_);
    close(listener_);
  }
  // The inode comes from fstat and is truncated to 32 bits. If fstat fails, st stays zeroed and
  // the result is 0.
  static uint32_t Inode(int fd) {
    struct stat st{};
    fstat(fd, &st);
    return static_cast<uint32_t>(st.st_ino);
  }
  int client_ = -1, accepted_ = -1, listener_ = -1;
  Endpoint local_{}, remote_{};

 private:
  // get is getsockname or getpeername. Any family other than AF_INET is read as sockaddr_in6.
  static Endpoint Name(int fd, int (*get)(int, sockaddr *, socklen_t *)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    get(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    Endpoint e{};
    if (ss.ss_family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      memcpy(e.addr, &a->sin_addr, 4);
      e.port = ntohs(a->sin_port);
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      memcpy(e.addr, &a->sin6_addr, 16);
      e.port = ntohs(a->sin6_port);
    }
    return e;
  }
};

}  // namespace qrv_test
