// Socket diagnostics on loopback TCP connections this test opens: the kernel's answer for the
// connecting socket, and the test's own pid found for its inode.
#include "sensor/ovs/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

struct Endpoint {
  uint8_t addr[16];
  uint16_t port;
};

// A connected pair on loopback: the client (family `client_family`) to a listener of `server_family`
// (AF_INET6 listens dual-stack on ::).
class Connection {
 public:
  Connection(int client_family, int server_family) {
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
    accepted_ = accept(listener_, nullptr, nullptr);
    EXPECT_GE(accepted_, 0);
    local_ = Name(client_, getsockname);
    remote_ = Name(client_, getpeername);
  }
  ~Connection() {
    close(accepted_);
    close(client_);
    close(listener_);
  }
  static uint32_t Inode(int fd) {
    struct stat st{};
    fstat(fd, &st);
    return static_cast<uint32_t>(st.st_ino);
  }
  int client_ = -1, accepted_ = -1, listener_ = -1;
  Endpoint local_{}, remote_{};

 private:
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

struct Answer {
  int r;
  uint32_t inode, uid, state;
};

Answer Ask(int family, const Endpoint &src, const Endpoint &dst) {
  Answer a{};
  a.r = get_info_for_flow(family, IPPROTO_TCP, src.addr, dst.addr, src.port, dst.port, &a.inode, &a.uid, &a.state);
  return a;
}

TEST(SockDiagTest, ConnectingSocketIsFoundWithOwnerAndState) {
  for (int family : {AF_INET, AF_INET6}) {
    Connection c(family, family);
    Answer a = Ask(family, c.local_, c.remote_);
    EXPECT_EQ(a.r, 0) << family;
    EXPECT_EQ(a.inode, Connection::Inode(c.client_)) << family;
    EXPECT_EQ(a.uid, geteuid()) << family;
    EXPECT_EQ(a.state, 1u) << family;  // established
  }
}

TEST(SockDiagTest, NoSocketGivesZeroes) {
  Connection c(AF_INET, AF_INET);
  Endpoint other = c.remote_;
  other.port = static_cast<uint16_t>(c.remote_.port == 1 ? 2 : 1);
  Answer a = Ask(AF_INET, c.local_, other);
  EXPECT_EQ(a.r, -1);
  EXPECT_EQ(a.inode, 0u);
  EXPECT_EQ(a.uid, 0u);
  EXPECT_EQ(a.state, 0u);
  EXPECT_EQ(Ask(AF_INET6, c.local_, other).r, -1);  // an IPv4 socket is no IPv6 flow
}

// The accepted side of an IPv4 client on a dual-stack listener is an IPv6 socket with mapped
// addresses; the IPv4 flow still matches it.
TEST(SockDiagTest, Ipv4MappedSocketMatches) {
  Connection c(AF_INET, AF_INET6);
  Answer a = Ask(AF_INET, c.remote_, c.local_);
  EXPECT_EQ(a.r, 0);
  EXPECT_EQ(a.inode, Connection::Inode(c.accepted_));
}

TEST(SockDiagTest, OwnPidIsFoundForOwnSocket) {
  Connection c(AF_INET, AF_INET);
  const uint32_t inode = Connection::Inode(c.client_);
  int pid = -1;
  EXPECT_EQ(get_pid_from_inode_uid(inode, geteuid(), &pid), 0);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(get_pid_from_inode_uid(inode, geteuid() + 1, &pid), -1);  // another owner's processes only
  EXPECT_EQ(pid, 0);

  init_inode_pid_mapping();
  pid = -1;
  EXPECT_EQ(get_pid_from_inode_pid_mapping(inode, &pid), 0);
  EXPECT_EQ(pid, getpid());
  // Built once: a socket opened after the build is unknown until the map is emptied.
  Connection later(AF_INET, AF_INET);
  const uint32_t later_inode = Connection::Inode(later.client_);
  EXPECT_EQ(get_pid_from_inode_pid_mapping(later_inode, &pid), -1);
  deinit_inode_pid_mapping();
  EXPECT_EQ(get_pid_from_inode_pid_mapping(later_inode, &pid), 0);
  EXPECT_EQ(pid, getpid());
}

}  // namespace
