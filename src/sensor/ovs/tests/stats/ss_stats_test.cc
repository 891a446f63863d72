// TCP statistics: socket-diagnostics answers into flow keys and statistics, and the whole pass over
// real connections in a network namespace of the test's own.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/common/flow_table.h"
#include "sensor/common/sensor_config.h"
#include "sensor/ovs/pb_export.h"
#include "private_netns.h"
#include "sensor/ovs/ss_stats.h"

namespace {

// Returns the address in network byte order, the way flow keys hold it.
uint32_t ss_test_ip4(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// One socket of a dump answer: the message head, the socket and, when info_len is not 0, a
// TCP-information attribute of that many bytes.
std::vector<uint8_t> ss_test_answer(int family, const char *src, const char *dst, uint16_t sport, uint16_t dport,
                                    const tcp_info &info, size_t info_len) {
  inet_diag_msg d{};
  d.idiag_family = static_cast<uint8_t>(family);
  inet_pton(family, src, d.id.idiag_src);
  inet_pton(family, dst, d.id.idiag_dst);
  d.id.idiag_sport = htons(sport);
  d.id.idiag_dport = htons(dport);
  // RTA_SPACE pads the attribute to netlink alignment; no space at all when info_len is 0.
  size_t attr_len = info_len == 0 ? 0 : RTA_SPACE(info_len);
  std::vector<uint8_t> buf(NLMSG_SPACE(sizeof d) + attr_len);
  auto *h = reinterpret_cast<nlmsghdr *>(buf.data());
  // Without an attribute the length is the unpadded head and socket; with one it is
  // NLMSG_SPACE(sizeof d) + attr_len, the whole buffer.
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof d) + (attr_len == 0 ? 0 : NLMSG_ALIGN(sizeof d) - sizeof d + attr_len));
  h->nlmsg_type = 18;
  memcpy(NLMSG_DATA(h), &d, sizeof d);
  if (info_len != 0) {
    auto *a = reinterpret_cast<rtattr *>(buf.data() + NLMSG_SPACE(sizeof d));
    a->rta_type = INET_DIAG_INFO;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(info_len));
    // Copies at most sizeof(tcp_info); a smaller info_len gives a shortened structure like an
    // older kernel's.
    memcpy(RTA_DATA(a), &info, info_len < sizeof info ? info_len : sizeof info);
  }
  return buf;
}

// The first message of a crafted answer (sequence number 0) through the reader into an entry.
int ss_test_entry(const std::vector<uint8_t> &buf, ss_entry *e) {
  nl_reader r;
  // Sequence 0 matches nlmsg_seq, left 0 by the zeroed buffer of ss_test_answer.
  nl_reader_init_request(&r, 0);
  nl_reader_feed(&r, buf.data(), buf.size());
  nl_message m;
  if (nl_next(&r, &m) != NL_MESSAGE) return -1;
  return ss_entry_from_diag(&m, e);
}

// A congestion window of 10 segments of 1448 bytes, expected as 14480 bytes.
tcp_info ss_test_info() {
  tcp_info info{};
  info.tcpi_rtt = 1500;
  info.tcpi_rttvar = 200;
  info.tcpi_total_retrans = 3;
  info.tcpi_snd_cwnd = 10;
  info.tcpi_snd_mss = 1448;
  return info;
}

TEST(SocketStatsAnswer, AddressesBecomeFlowKeys) {
  struct answer_case {
    const char *name;
    int family;
    const char *src;
    const char *dst;
    int want;          // ss_entry_from_diag's result
    uint8_t key_type;  // when taken
    const char *key_src;
    const char *key_dst;
  };
  const answer_case cases[] = {
      {"ipv4", AF_INET, "10.0.0.1", "10.0.0.2", 1, KEY_TYPE_IPV4, "10.0.0.1", "10.0.0.2"},
      {"ipv4 from 127.0.0.1", AF_INET, "127.0.0.1", "10.0.0.2", 0, 0, nullptr, nullptr},
      {"ipv4 to 127.0.0.1", AF_INET, "10.0.0.1", "127.0.0.1", 0, 0, nullptr, nullptr},
      {"ipv4 on 127.0.0.2", AF_INET, "127.0.0.2", "127.0.0.2", 1, KEY_TYPE_IPV4, "127.0.0.2", "127.0.0.2"},
      {"ipv4 unset source", AF_INET, "0.0.0.0", "10.0.0.2", 0, 0, nullptr, nullptr},
      {"ipv4-mapped", AF_INET6, "::ffff:10.0.0.1", "::ffff:10.0.0.2", 1, KEY_TYPE_IPV4, "10.0.0.1", "10.0.0.2"},
      {"ipv4-mapped 127.0.0.1", AF_INET6, "::ffff:127.0.0.1", "::ffff:127.0.0.1", 0, 0, nullptr, nullptr},
      {"ipv6", AF_INET6, "2001:db8::1", "2001:db8::2", 1, KEY_TYPE_IPV6, "2001:db8::1", "2001:db8::2"},
  };
  for (const answer_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf = ss_test_answer(c.family, c.src, c.dst, 40000, 443, ss_test_info(), sizeof(tcp_info));
    ss_entry e{};
    ASSERT_EQ(ss_test_entry(buf, &e), c.want);
    if (c.want == 0) continue;
    flow_key want{};
    want.key_type = c.key_type;
    want.proto = IPPROTO_TCP;
    want.src_port = 40000;
    want.dst_port = 443;
    if (c.key_type == KEY_TYPE_IPV4) {
      want.eth_type = 0x0800;
      want.ipv4.src_ip = ss_test_ip4(c.key_src);
      want.ipv4.dst_ip = ss_test_ip4(c.key_dst);
    } else {
      want.eth_type = 0x86DD;
      inet_pton(AF_INET6, c.key_src, want.ipv6.src_ip);
      inet_pton(AF_INET6, c.key_dst, want.ipv6.dst_ip);
    }
    // The whole key is compared byte by byte, which relies on want and e being zero-initialized,
    // padding included.
    EXPECT_EQ(memcmp(&e.key, &want, sizeof want), 0);
    EXPECT_EQ(e.ss.tcp_rtt_usec, 1500u);
    EXPECT_EQ(e.ss.tcp_rttvar_usec, 200u);
    EXPECT_EQ(e.ss.tcp_pkts_retransmitted, 3u);
    EXPECT_EQ(e.ss.tcp_cwnd_bytes, 14480u);
    EXPECT_EQ(e.ss.tcp_mss_bytes, 1448u);
    EXPECT_EQ(e.ss.is_zero_window, 0);
  }
}

TEST(SocketStatsAnswer, ShortOrBrokenAnswersAreSkipped) {
  tcp_info info = ss_test_info();
  ss_entry e{};
  // No TCP-information attribute.
  std::vector<uint8_t> bare = ss_test_answer(AF_INET, "10.0.0.1", "10.0.0.2", 1, 2, info, 0);
  EXPECT_EQ(ss_test_entry(bare, &e), 0);
  // An attribute that claims more than the message holds, and one shorter than its own head.
  for (uint16_t bad_len : {static_cast<uint16_t>(4000), static_cast<uint16_t>(2)}) {
    std::vector<uint8_t> buf = ss_test_answer(AF_INET, "10.0.0.1", "10.0.0.2", 1, 2, info, sizeof info);
    reinterpret_cast<rtattr *>(buf.data() + NLMSG_SPACE(sizeof(inet_diag_msg)))->rta_len = bad_len;
    EXPECT_EQ(ss_test_entry(buf, &e), 0) << bad_len;
  }
  // A message too short for the socket.
  std::vector<uint8_t> buf = ss_test_answer(AF_INET, "10.0.0.1", "10.0.0.2", 1, 2, info, sizeof info);
  // NLMSG_LENGTH(8) leaves 8 payload bytes, fewer than inet_diag_msg needs.
  reinterpret_cast<nlmsghdr *>(buf.data())->nlmsg_len = NLMSG_LENGTH(8);
  EXPECT_EQ(ss_test_entry(buf, &e), 0);
  // An older kernel's shorter TCP information: what it lacks stays 0.
  std::vector<uint8_t> old = ss_test_answer(AF_INET, "10.0.0.1", "10.0.0.2", 1, 2, info, 8);
  ASSERT_EQ(ss_test_entry(old, &e), 1);
  EXPECT_EQ(e.ss.tcp_rtt_usec, 0u);
  EXPECT_EQ(e.ss.tcp_cwnd_bytes, 0u);
}

// Real connections inside a network namespace of the test's own (entered by one thread only).
class SocketStatsNamespace {
 public:
  struct conn {
    int client = -1;
    int server = -1;
    flow_key key{};  // the client's direction, as the capture would key it
  };

  // Runs body on a thread in a new network namespace with its loopback up; false when it cannot.
  template <typename Body>
  static bool Run(Body body, std::string *why) {
    bool ok = false;
    std::thread t([&] {
      *why = qrv_test::enter_private_netns();
      if (!why->empty()) return;
      ok = true;
      body();
    });
    t.join();
    return ok;
  }

  // A connection from client_addr to server_addr (family of the listener), with some data both ways.
  static conn Connect(int family, const char *listen_addr, const char *connect_addr, const char *bind_addr) {
    conn c;
    sockaddr_storage ss{};
    socklen_t len = 0;
    int lfd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, listen_addr, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, listen_addr, &a->sin6_addr);
      len = sizeof *a;
    }
    EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&ss), len), 0) << strerror(errno);
    EXPECT_EQ(listen(lfd, 4), 0);
    // Port 0 was bound, so getsockname gives the port the kernel chose.
    getsockname(lfd, reinterpret_cast<sockaddr *>(&ss), &len);
    uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                            : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    // The client is IPv4 in every case: the mapped case is the server's accepted dual-stack socket.
    c.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, bind_addr, &from.sin_addr);
    EXPECT_EQ(bind(c.client, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, connect_addr, &to.sin_addr);
    EXPECT_EQ(connect(c.client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << strerror(errno);
    c.server = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(lfd);
    // Three rounds of 20000 bytes one way and 100 back give the kernel RTT samples and a window to
    // report.
    char data[20000] = {};
    char sink[sizeof data];
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(send(c.client, data, sizeof data, 0), static_cast<ssize_t>(sizeof data));
      size_t got = 0;
      while (got < sizeof data) got += static_cast<size_t>(recv(c.server, sink, sizeof sink, 0));
      EXPECT_EQ(send(c.server, data, 100, 0), 100);
      EXPECT_EQ(recv(c.client, sink, 100, MSG_WAITALL), 100);
    }
    // The client was bound with port 0; getsockname after connect yields the assigned source port
    // for the key.
    socklen_t fl = sizeof from;
    getsockname(c.client, reinterpret_cast<sockaddr *>(&from), &fl);
    c.key.key_type = KEY_TYPE_IPV4;
    c.key.proto = IPPROTO_TCP;
    c.key.eth_type = 0x0800;
    c.key.src_port = ntohs(from.sin_port);
    c.key.dst_port = port;
    c.key.ipv4.src_ip = from.sin_addr.s_addr;
    c.key.ipv4.dst_ip = to.sin_addr.s_addr;
    return c;
  }
};

// Inserts or finds the record under the flow-table lock with a fixed time; the pointer is used
// afterwards by the same thread.
flow_record *ss_test_record(const flow_key &key) {
  timeval now{1700000000, 0};
  int created = 0;
  lock_flow_table();
  flow_record *rec = find_or_insert_flow_record(&key, &now, &created);
  unlock_flow_table();
  return rec;
}

TEST(SocketStatsPass, RealConnectionsFillTheirRecords) {
  ASSERT_EQ(init_flow_table(1024, 5), 0);
  struct outcome {
    socket_statistics v4, server_side, mapped, loopback;
    tcp_info v4_info;
    // -2 marks that the body never reached the pass.
    int rc = -2;
  } got;
  std::string why;
  bool ran = SocketStatsNamespace::Run(
      [&] {
        // Plain IPv4 between addresses of our own, IPv4 to a dual-stack listener (its accepted socket
        // is IPv4-mapped), and 127.0.0.1, which the pass leaves alone.
        SocketStatsNamespace::conn v4 = SocketStatsNamespace::Connect(AF_INET, "127.0.0.2", "127.0.0.2", "127.0.0.3");
        SocketStatsNamespace::conn mapped = SocketStatsNamespace::Connect(AF_INET6, "::", "127.0.0.4", "127.0.0.5");
        SocketStatsNamespace::conn lo = SocketStatsNamespace::Connect(AF_INET, "127.0.0.1", "127.0.0.1", "127.0.0.1");
        flow_key server_key{};
        // The reversed key is the server's direction, looked up from the accepted socket.
        make_reverse_flow_key(&v4.key, &server_key);
        flow_key mapped_server{};
        make_reverse_flow_key(&mapped.key, &mapped_server);
        flow_record *r_v4 = ss_test_record(v4.key);
        flow_record *r_server = ss_test_record(server_key);
        flow_record *r_mapped = ss_test_record(mapped_server);
        flow_record *r_lo = ss_test_record(lo.key);
        ASSERT_TRUE(r_v4 && r_server && r_mapped && r_lo);
        got.rc = calculate_ss_impl();
        socklen_t il = sizeof got.v4_info;
        // The client's own TCP information, read right after the pass, to compare MSS and window
        // against the record.
        getsockopt(v4.client, IPPROTO_TCP, TCP_INFO, &got.v4_info, &il);
        lock_flow_table();
        // Records are read under the flow-table lock, the lock find_or_insert_flow_record was
        // called under.
        got.v4 = flow_cold_view(r_v4)->ss;
        got.server_side = flow_cold_view(r_server)->ss;
        got.mapped = flow_cold_view(r_mapped)->ss;
        got.loopback = flow_cold_view(r_lo)->ss;
        unlock_flow_table();
        for (SocketStatsNamespace::conn *c : {&v4, &mapped, &lo}) {
          close(c->client);
          close(c->server);
        }
      },
      &why);
  // The table is freed before the skip, so it is freed whether or not the namespace could be
  // entered.
  destroy_flow_table();
  if (!ran) GTEST_SKIP() << why;
  ASSERT_EQ(got.rc, 0);
  EXPECT_GT(got.v4.tcp_rtt_usec, 0u);
  EXPECT_GT(got.v4.tcp_mss_bytes, 0u);
  EXPECT_EQ(got.v4.tcp_mss_bytes, got.v4_info.tcpi_snd_mss);
  // The window in bytes is segments times MSS, hence a multiple of the MSS.
  EXPECT_EQ(got.v4.tcp_cwnd_bytes, got.v4_info.tcpi_snd_cwnd * got.v4_info.tcpi_snd_mss);
  EXPECT_EQ(got.v4.tcp_cwnd_bytes % got.v4.tcp_mss_bytes, 0u);
  EXPECT_GT(got.server_side.tcp_rtt_usec, 0u);
  EXPECT_GT(got.mapped.tcp_rtt_usec, 0u) << "the dual-stack socket is looked up as IPv4";
  EXPECT_GT(got.mapped.tcp_cwnd_bytes, 0u);
  EXPECT_EQ(got.loopback.tcp_rtt_usec, 0u);
  EXPECT_EQ(got.loopback.tcp_cwnd_bytes, 0u);
}

// The pass goes before every ss_calc_interval-th export scan; 0 turns it off.
TEST(SocketStatsPass, RunsBeforeEveryNthExportScan) {
  ASSERT_EQ(init_flow_table(1024, 5), 0);
  timeval tv{1700000000, 0};
  // Records socket_stats_pass_due before each scan; an export of an empty table with no target
  // still counts as one scan.
  auto due_over_scans = [&](uint32_t interval, int scans) {
    sensor_conf.ss_calc_interval = interval;
    std::vector<int> due;
    for (int i = 0; i < scans; i++) {
      due.push_back(socket_stats_pass_due());
      uint32_t exported = 0;
      lock_flow_table();
      export_flow_records(nullptr, 0, &exported, 0, tv);
      unlock_flow_table();
    }
    return due;
  };
  // Interval 3 is due on the third and sixth scans; 0 is never due, 1 on every scan.
  EXPECT_EQ(due_over_scans(3, 6), (std::vector<int>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(due_over_scans(0, 4), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(due_over_scans(1, 3), (std::vector<int>{1, 1, 1}));
  destroy_flow_table();
}

}  // namespace
