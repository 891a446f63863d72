// TCP statistics: one socket-diagnostics dump per address family, read without the flow-table lock
// and written into the records in chunks by key, so that capture threads wait at most one chunk.
#include "sensor/ovs/ss_stats.h"

#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/netlink.h"
#include "sensor/common/cpulimit.h"
#include "sensor/common/sensor_log.h"

namespace {

constexpr uint16_t kSsDumpRequestType = 18;  // TCPDIAG_GETSOCK
// Established, SYN-sent, FIN-wait-1/2, close-wait, last-ACK, closing: sockets that carry a flow.
constexpr uint32_t kSsDumpStates = 0xB37;
constexpr size_t kSsReceiveBytes = 16384;
constexpr uint16_t kSsEthIpv4 = 0x0800;
constexpr uint16_t kSsEthIpv6 = 0x86DD;
constexpr uint32_t kSsDumpSeq = 1;

struct ss_dump_request {
  nlmsghdr nlh;
  inet_diag_req req;
};
static_assert(sizeof(ss_dump_request) == 76, "the request is 76 bytes");

bool ss_is_v4_mapped(const __be32 *a) { return a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff); }

// Both set, neither 127.0.0.1: a socket on 127.0.0.1 carries no captured flow.
bool ss_v4_wanted(uint32_t src, uint32_t dst) {
  return src != 0 && dst != 0 && src != htonl(INADDR_LOOPBACK) && dst != htonl(INADDR_LOOPBACK);
}

void ss_set_v4_key(flow_key *k, uint32_t src, uint32_t dst) {
  k->key_type = KEY_TYPE_IPV4;
  k->eth_type = kSsEthIpv4;
  k->ipv4.src_ip = src;
  k->ipv4.dst_ip = dst;
}

int ss_open_and_ask(int family) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  ss_dump_request msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = kSsDumpRequestType;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
  msg.nlh.nlmsg_seq = kSsDumpSeq;
  msg.req.idiag_family = static_cast<uint8_t>(family);
  msg.req.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  msg.req.idiag_states = kSsDumpStates;
  if (nl_send(fd, &msg, sizeof msg) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct ss_chunk {
  ss_entry *entries;
  size_t count;
};

void ss_flush(ss_chunk *chunk) {
  ss_write_back(chunk->entries, chunk->count);
  chunk->count = 0;
}

// One dump of family into the table, chunk by chunk. 0 at its end or when the CPU limit nears,
// -1 on a failure (also a dump the kernel marked inconsistent: what it gave is kept, as the next
// pass writes the statistics again).
int ss_dump_family(int family, ss_chunk *chunk, uint8_t *buf) {
  int fd = ss_open_and_ask(family);
  if (fd < 0) return -1;
  nl_reader reader;
  nl_reader_init_request(&reader, kSsDumpSeq);
  int result = -1;
  bool done = false;
  while (!done) {
    ssize_t n = nl_recv(fd, buf, kSsReceiveBytes, 0, &reader.counts);
    if (n < 0) break;
    if (near_cpu_limit()) {
      result = 0;
      break;
    }
    nl_reader_feed(&reader, buf, static_cast<size_t>(n));
    nl_message m;
    nl_step step;
    while ((step = nl_next(&reader, &m)) == NL_MESSAGE) {
      if (ss_entry_from_diag(&m, &chunk->entries[chunk->count]) == 1 && ++chunk->count == SS_CHUNK_ENTRIES) {
        ss_flush(chunk);
      }
    }
    if (step == NL_DONE) result = 0;
    done = step != NL_END_OF_DATAGRAM;
  }
  close(fd);
  return result;
}

}  // namespace

int ss_entry_from_diag(const nl_message *m, ss_entry *out) {
  if (m->type != kSsDumpRequestType || m->len < NLMSG_ALIGN(sizeof(inet_diag_msg))) return 0;
  inet_diag_msg d;
  memcpy(&d, m->data, sizeof d);
  memset(out, 0, sizeof *out);
  flow_key *k = &out->key;
  if (d.idiag_family == AF_INET) {
    if (!ss_v4_wanted(d.id.idiag_src[0], d.id.idiag_dst[0])) return 0;
    ss_set_v4_key(k, d.id.idiag_src[0], d.id.idiag_dst[0]);
  } else if (d.idiag_family == AF_INET6) {
    if (ss_is_v4_mapped(d.id.idiag_src)) {
      // A dual-stack socket talking IPv4: the capture saw an IPv4 flow.
      if (!ss_v4_wanted(d.id.idiag_src[3], d.id.idiag_dst[3])) return 0;
      ss_set_v4_key(k, d.id.idiag_src[3], d.id.idiag_dst[3]);
    } else {
      k->key_type = KEY_TYPE_IPV6;
      k->eth_type = kSsEthIpv6;
      memcpy(k->ipv6.src_ip, d.id.idiag_src, 16);
      memcpy(k->ipv6.dst_ip, d.id.idiag_dst, 16);
    }
  } else {
    return 0;
  }
  k->proto = IPPROTO_TCP;
  k->src_port = ntohs(d.id.idiag_sport);
  k->dst_port = ntohs(d.id.idiag_dport);
  // Of a list cut short, what came before the bad attribute is used.
  nl_attr attrs[INET_DIAG_INFO + 1];
  nl_attr_parse(m->data + NLMSG_ALIGN(sizeof d), m->len - NLMSG_ALIGN(sizeof d), attrs, INET_DIAG_INFO);
  if (attrs[INET_DIAG_INFO].data == nullptr) return 0;
  // Fields an older kernel does not send stay 0.
  tcp_info info;
  memset(&info, 0, sizeof info);
  memcpy(&info, attrs[INET_DIAG_INFO].data, std::min<size_t>(attrs[INET_DIAG_INFO].len, sizeof info));
  socket_statistics *ss = &out->ss;
  ss->tcp_rtt_usec = info.tcpi_rtt;
  ss->tcp_rttvar_usec = info.tcpi_rttvar;
  ss->tcp_pkts_retransmitted = info.tcpi_total_retrans;
  uint64_t cwnd_bytes = static_cast<uint64_t>(info.tcpi_snd_cwnd) * info.tcpi_snd_mss;
  ss->tcp_cwnd_bytes = cwnd_bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cwnd_bytes);
  ss->tcp_mss_bytes = info.tcpi_snd_mss;
  ss->is_zero_window = 0;
  return 1;
}

void ss_write_back(const ss_entry *entries, size_t count) {
  if (count == 0) return;
  lock_flow_table();
  for (size_t i = 0; i < count; i++) update_flow_record_socket_stats(&entries[i].key, &entries[i].ss);
  unlock_flow_table();
}

int calculate_ss_impl(void) {
  ss_chunk chunk{static_cast<ss_entry *>(malloc(SS_CHUNK_ENTRIES * sizeof(ss_entry))), 0};
  auto *buf = static_cast<uint8_t *>(malloc(kSsReceiveBytes));
  int result = -1;
  if (chunk.entries != nullptr && buf != nullptr) {
    int v4 = ss_dump_family(AF_INET, &chunk, buf);
    int v6 = ss_dump_family(AF_INET6, &chunk, buf);
    ss_flush(&chunk);
    result = v4 == 0 && v6 == 0 ? 0 : -1;
  }
  free(buf);
  free(chunk.entries);
  return result;
}
