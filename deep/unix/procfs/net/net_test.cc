/*
 * Tests the socket tables in three ways. The first uses sockets this process opens on loopback.
 * The second feeds the address word parsers good and malformed words. The third runs Load on a
 * fixture directory holding malformed table lines. The live test reads the real /proc and looks up
 * this process's own descriptors, so what it expects to find depends on the mask given to Load.
 */
#include "unix/procfs/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "private_netns.h"

namespace deep::net {
namespace {

namespace fs = std::filesystem;
using Info = SensorProto::NetworkCommunicationInfo;

// A loopback socket of the test's own; -1 when the family is not available here.
int Bound(int family, int type) {
  // Port 0 in the zeroed address lets the kernel pick a free port; any failure, including a host
  // without IPv6, returns -1 so the caller can skip that family.
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The port is kept in network order and converted to host order here.
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// This process's own directory, in the layout GetProcNetCommInfo expects for any process.
const std::string kSelf = "/proc/" + std::to_string(::getpid());

TEST(Net, LoopbackSocketsOfThisProcess) {
  // The test is skipped, with the reason given, when loopback cannot be used here.
  if (std::string why = qrv_test::usable_loopback(); !why.empty()) GTEST_SKIP() << why;
  int listener = Bound(AF_INET, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(PortOf(listener));
  // The connection makes the client ESTABLISHED while the listener stays in LISTEN.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int udp = Bound(AF_INET, SOCK_DGRAM);
  ASSERT_GE(udp, 0);
  // Two descriptors behind one socket inode.
  int twice = ::dup(udp);
  int listener6 = Bound(AF_INET6, SOCK_STREAM);
  if (listener6 >= 0) {
    ASSERT_EQ(::listen(listener6, 4), 0);
  }
  int udp6 = Bound(AF_INET6, SOCK_DGRAM);

  Cache cache("/proc");
  // Bit 10 is state 0x0A.
  cache.Load(1024);  // listening only
  ASSERT_TRUE(cache.Loaded());
  std::vector<Record> mine;
  ASSERT_FALSE(cache.GetProcNetCommInfo(kSelf, mine));
  // Find records by their port.
  auto with_port = [&](uint32_t port, uint32_t protocol, Info::AddressType type) {
    std::vector<Record> found;
    for (const Record& r : mine) {
      if (r->src_port() == port && r->protocol() == protocol && r->address_type() == type) found.push_back(r);
    }
    return found;
  };
  auto l = with_port(PortOf(listener), 6, Info::IPV4);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]->tcp_state(), Info::LISTEN);
  EXPECT_EQ(l[0]->src_address(), std::string("\x7f\0\0\x01", 4));
  // A listening socket has no peer, so the remote port is 0.
  EXPECT_EQ(l[0]->dst_port(), 0u);
  auto u = with_port(PortOf(udp), 17, Info::IPV4);
  ASSERT_EQ(u.size(), 2u);  // one socket behind two descriptors: the same record twice
  EXPECT_EQ(u[0], u[1]);
  EXPECT_FALSE(u[0]->has_tcp_state());
  // The client is in state 1, whose bit mask 1024 leaves clear.
  EXPECT_TRUE(with_port(PortOf(client), 6, Info::IPV4).empty());  // established: not in the mask
  if (listener6 >= 0) {
    auto l6 = with_port(PortOf(listener6), 6, Info::IPV6);
    ASSERT_EQ(l6.size(), 1u);
    in6_addr lo = in6addr_loopback;
    EXPECT_EQ(l6[0]->src_address(), std::string(reinterpret_cast<const char*>(&lo), 16));
  }
  if (udp6 >= 0) {
    EXPECT_EQ(with_port(PortOf(udp6), 17, Info::IPV6).size(), 1u);
  }

  // 2 | 1024 = 1026, admitting ESTABLISHED as well as LISTEN.
  cache.Load((1u << 1) | (1u << 10));  // established too
  ASSERT_FALSE(cache.GetProcNetCommInfo(kSelf, mine));
  auto c = with_port(PortOf(client), 6, Info::IPV4);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]->tcp_state(), Info::ESTABLISHED);
  // The client's remote port is the listener's.
  EXPECT_EQ(c[0]->dst_port(), PortOf(listener));

  cache.Clear();
  EXPECT_FALSE(cache.Loaded());
  // Nothing is loaded after Clear, so the directory is not opened, and the output is still
  // cleared.
  ASSERT_FALSE(cache.GetProcNetCommInfo("/nonexistent", mine));  // the fd directory is not read
  EXPECT_TRUE(mine.empty());
  for (int fd : {listener, client, udp, twice, listener6, udp6}) {
    if (fd >= 0) ::close(fd);
  }
}

TEST(Net, AddressWords) {
  std::string addr;
  uint32_t port = 0;
  ASSERT_FALSE(parseV4AddressAndPort("0100007F:0050", addr, port));
  // On a little-endian host 0x0100007F is stored as 7F 00 00 01; the port 0x50 is 80.
  EXPECT_EQ(addr, std::string("\x7f\0\0\x01", 4));
  EXPECT_EQ(port, 80u);
  ASSERT_FALSE(parseV6AddressAndPort("00000000000000000000000001000000:1F90", addr, port));
  // The last word "01000000" becomes 00 00 00 01, so the address is ::1; 0x1F90 is 8080.
  EXPECT_EQ(addr, std::string(15, '\0') + "\x01");
  EXPECT_EQ(port, 8080u);
  // Each one fails: no digits, no colon, no port, a non-hex digit, twelve digits where eight are
  // taken before the colon, an empty address, a sign.
  for (const char* bad : {"", "0100007F", "0100007F:", "XYZ:0050", "0100007F0050", ":0050", "-1:0050"}) {
    EXPECT_TRUE(parseV4AddressAndPort(bad, addr, port)) << bad;
  }
  // The second address word finds a colon where digits are required.
  EXPECT_TRUE(parseV6AddressAndPort("0100007F:0050", addr, port));
  EXPECT_EQ(String(procNetFile::tcp6), "tcp6");
  EXPECT_EQ(String(static_cast<procNetFile>(9)), "procNetFile(9)");
}

// A fixture directory as the proc path: headings, malformed lines and good ones.
TEST(Net, MalformedTableLinesAreSkipped) {
  const fs::path root = fs::temp_directory_path() / ("deep_net_test." + std::to_string(getpid()));
  fs::create_directories(root / "net");
  // In order: the heading (tenth word "uid"), inode 111 in LISTEN, a non-numeric inode, state ZZ,
  // state 0x40, an address without a port, inode 555 in ESTABLISHED, a two-word line, and one over
  // 64 KiB that is skipped before parsing.
  std::ofstream(root / "net" / "tcp")
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
         "   1: 0100007F:0051 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 notanumber\n"
         "   2: 0100007F:0052 00000000:0000 ZZ 00000000:00000000 00:00000000 00000000     0        0 222 1\n"
         "   3: 0100007F:0053 00000000:0000 40 00000000:00000000 00:00000000 00000000     0        0 333 1\n"
         "   4: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 444 1\n"
         "   5: 0100007F:0055 00000000:0000 01 00000000:00000000 00:00000000 00000000     0        0 555 1\n"
         "   6: 0100007F:0056\n"
      << std::string(70000, ' ') << "0100007F:0057 00000000:0000 0A 0 0 0 0 0 777\n";
  // The UDP state 07 is never checked, so 888 loads under any mask; tcp6 and udp6 are missing and
  // skipped.
  std::ofstream(root / "net" / "udp")
      << "   0: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 888 2\n";
  Cache cache(root.string());
  cache.Load(1024);
  EXPECT_EQ(cache.Size(), 2u);  // 111 and 888
  // All 64 bits set admits every valid TCP state.
  cache.Load(~uint64_t{0});
  EXPECT_EQ(cache.Size(), 3u);  // and 555; state 0x40 is beyond any mask
  fs::remove_all(root);
}

}  // namespace
}  // namespace deep::net
