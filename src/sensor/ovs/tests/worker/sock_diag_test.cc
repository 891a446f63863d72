// Socket diagnostics on loopback TCP connections this test opens: the kernel's answer for the
// connecting socket, and the test's own pid found for its inode.
#include "sensor/ovs/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

#include "loopback_tcp.h"
#include "stdout_capture.h"
#include "veth_namespaces.h"

namespace {

using qrv_test::Endpoint;
using qrv_test::LoopbackTcp;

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
    LoopbackTcp c(family, family);
    Answer a = Ask(family, c.local_, c.remote_);
    EXPECT_EQ(a.r, 0) << family;
    EXPECT_EQ(a.inode, LoopbackTcp::Inode(c.client_)) << family;
    EXPECT_EQ(a.uid, geteuid()) << family;
    EXPECT_EQ(a.state, 1u) << family;  // established
  }
}

TEST(SockDiagTest, NoSocketGivesZeroes) {
  LoopbackTcp c(AF_INET, AF_INET);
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
  LoopbackTcp c(AF_INET, AF_INET6);
  Answer a = Ask(AF_INET, c.remote_, c.local_);
  EXPECT_EQ(a.r, 0);
  EXPECT_EQ(a.inode, LoopbackTcp::Inode(c.accepted_));
}

TEST(SockDiagTest, OwnPidIsFoundForOwnSocket) {
  LoopbackTcp c(AF_INET, AF_INET);
  const uint32_t inode = LoopbackTcp::Inode(c.client_);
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
  LoopbackTcp later(AF_INET, AF_INET);
  const uint32_t later_inode = LoopbackTcp::Inode(later.client_);
  EXPECT_EQ(get_pid_from_inode_pid_mapping(later_inode, &pid), -1);
  deinit_inode_pid_mapping();
  EXPECT_EQ(get_pid_from_inode_pid_mapping(later_inode, &pid), 0);
  EXPECT_EQ(pid, getpid());
}

// Across a veth pair, only the connecting side's view of the flow is a local socket: the same
// lookup with the addresses and ports exchanged (the incoming view) finds nothing.
TEST(SockDiagTest, ExchangedViewOfARemoteConnectionFindsNothing) {
  qrv_test::VethNamespaces net;
  if (!net.ok()) GTEST_SKIP() << net.reason();
  int listener = -1;
  uint16_t port = 0;
  qrv_test::VethNamespaces::RunIn(net.ns_b(), [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, qrv_test::VethNamespaces::kAddrB, &a.sin_addr);
    socklen_t len = sizeof(a);
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(listener, 1) != 0) return;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  });
  ASSERT_NE(port, 0);
  Answer out{}, in{};
  uint32_t client_inode = 0;
  qrv_test::VethNamespaces::RunIn(net.ns_a(), [&] {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, qrv_test::VethNamespaces::kAddrB, &to.sin_addr);
    if (connect(client, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
      close(client);
      return;
    }
    Endpoint local{}, remote{};
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    getsockname(client, reinterpret_cast<sockaddr *>(&me), &len);
    memcpy(local.addr, &me.sin_addr, 4);
    local.port = ntohs(me.sin_port);
    memcpy(remote.addr, &to.sin_addr, 4);
    remote.port = port;
    client_inode = LoopbackTcp::Inode(client);
    out = Ask(AF_INET, local, remote);
    in = Ask(AF_INET, remote, local);
    close(client);
  });
  close(listener);
  ASSERT_NE(client_inode, 0u) << "could not connect across the veth pair";
  EXPECT_EQ(out.r, 0);
  EXPECT_EQ(out.inode, client_inode);
  EXPECT_EQ(out.uid, geteuid());
  EXPECT_EQ(out.state, 1u);
  EXPECT_EQ(in.r, -1);
  EXPECT_EQ(in.inode, 0u);
}

// With the map's bound lowered to 1, a build keeps the first socket and says once that it is full.
TEST(SockDiagTest, MapStopsAtItsBound) {
  LoopbackTcp c(AF_INET, AF_INET);
  set_inode_pid_map_limit(1);
  sensor_test::StdoutCapture out;
  init_inode_pid_mapping();
  int pid = 0;
  get_pid_from_inode_pid_mapping(LoopbackTcp::Inode(c.client_), &pid);
  dump_inode_pid_mapping();
  std::string text = out.Finish();
  set_inode_pid_map_limit(INODE_PID_MAP_MAX);
  deinit_inode_pid_mapping();
  EXPECT_NE(text.find("Number of entries in inode->pid mapping exceeded 1.\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("exceeded", text.find("exceeded") + 1), std::string::npos) << text;
  EXPECT_NE(text.find("Total number of mapping entries 1.\n"), std::string::npos) << text;
}

// The map is emptied when the second changes, not within it: /proc is read at most once a second.
TEST(SockDiagTest, MapIsRebuiltOnlyInANewSecond) {
  LoopbackTcp first(AF_INET, AF_INET);
  int pid = 0;
  EXPECT_EQ(get_pid_from_inode_pid_mapping_at(LoopbackTcp::Inode(first.client_), 100, &pid), 0);
  EXPECT_EQ(pid, getpid());
  LoopbackTcp later(AF_INET, AF_INET);
  const uint32_t later_inode = LoopbackTcp::Inode(later.client_);
  EXPECT_EQ(get_pid_from_inode_pid_mapping_at(later_inode, 100, &pid), -1);
  pid = 0;
  EXPECT_EQ(get_pid_from_inode_pid_mapping_at(later_inode, 101, &pid), 0);
  EXPECT_EQ(pid, getpid());
  deinit_inode_pid_mapping();
}

}  // namespace

namespace {

// The answer to a lookup as one crafted datagram: messages of another request are not the answer,
// an error or a socket of another flow is "no socket", and the flow's socket is taken.
TEST(SockDiagAnswerTest, CraftedDatagrams) {
  const uint8_t src[16] = {10, 0, 0, 1};
  const uint8_t dst[16] = {10, 0, 0, 2};
  auto message = [](uint16_t type, uint32_t seq, const void *body, size_t len) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(len));
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    std::string b(NLMSG_SPACE(len), '\0');
    memcpy(b.data(), &h, sizeof h);
    memcpy(b.data() + NLMSG_HDRLEN, body, len);
    return b;
  };
  auto socket_of = [&](uint32_t seq, uint16_t sport, uint32_t inode) {
    inet_diag_msg d{};
    d.idiag_family = AF_INET;
    d.id.idiag_sport = htons(sport);
    d.id.idiag_dport = htons(443);
    memcpy(d.id.idiag_src, src, 4);
    memcpy(d.id.idiag_dst, dst, 4);
    d.idiag_inode = inode;
    d.idiag_uid = 1000;
    d.idiag_state = 1;
    return message(18, seq, &d, sizeof d);
  };
  const int enoent = -ENOENT;
  struct Case {
    const char *name;
    std::string datagram;
    int result;
    uint32_t inode;
  };
  const Case cases[] = {
      {"the flow's socket", socket_of(5, 40000, 77), 0, 77},
      {"another request's answer", socket_of(4, 40000, 77), 1, 0},
      {"another request's, then ours", socket_of(4, 40000, 66) + socket_of(5, 40000, 77), 0, 77},
      {"a socket of another flow", socket_of(5, 40001, 77), -1, 0},
      {"no such socket", message(NLMSG_ERROR, 5, &enoent, sizeof enoent), -1, 0},
      {"a socket message cut short", socket_of(5, 40000, 77).substr(0, 40), -1, 0},
      {"nothing", "", 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nl_reader reader;
    nl_reader_init_request(&reader, 5);
    uint32_t inode = 0, uid = 0, state = 0;
    EXPECT_EQ(diag_answer_from_datagram(&reader, reinterpret_cast<const uint8_t *>(c.datagram.data()),
                                        c.datagram.size(), AF_INET, src, dst, 40000, 443, &inode, &uid, &state),
              c.result);
    EXPECT_EQ(inode, c.inode);
  }
}

}  // namespace
