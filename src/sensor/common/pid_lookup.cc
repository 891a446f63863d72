// Socket-to-process lookups of TCP flows: the packet path's bounded lookup and the pieces the
// export's lookup shares with it.
#include "sensor/common/pid_lookup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>

#include "sensor/common/cpulimit.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"

namespace {

constexpr uint8_t kPidLookupAck = 0x10;

// Set once by the entry before any packet is parsed.
const socket_lookup_hooks *s_socket_hooks = nullptr;

// Compares the key's two addresses in its own family: IPv4 and DHCPv4 keys compare the 32-bit
// addresses, every other key type the 16-byte IPv6 ones. On such a flow both sockets are local, so
// the reverse record's pid may belong to the other end.
bool flow_same_host(const flow_key *key) {
  if (key->key_type == KEY_TYPE_IPV4 || key->key_type == KEY_TYPE_DHCPV4) return key->ipv4.src_ip == key->ipv4.dst_ip;
  return memcmp(key->ipv6.src_ip, key->ipv6.dst_ip, 16) == 0;
}

}  // namespace

void set_socket_lookup_hooks(const socket_lookup_hooks *hooks) { s_socket_hooks = hooks; }

const socket_lookup_hooks *socket_lookups(void) { return s_socket_hooks; }

// 0x10 is the TCP ACK bit, tested in the flags accumulated on the record's sent side. Any pid of 0
// or below still asks for a lookup.
bool flow_wants_pid(const flow_record *rec) {
  return rec->key.proto == IPPROTO_TCP && rec->pid <= 0 && (rec->tcp_tx_stats.accumulated_tcp_flags & kPidLookupAck);
}

// Needs flow_table_mutex, because the reverse record comes from find_bucket. A borrowed pid counts
// in num_pid_lookups, but a miss counts nowhere.
bool borrow_pid_from_reverse(flow_record *rec) {
  flow_key reverse;
  make_reverse_flow_key(&rec->key, &reverse);
  flow_record *other = find_bucket(&reverse);
  if (other == nullptr || other->pid <= 0 || flow_same_host(&rec->key)) return false;
  rec->pid = other->pid;
  pkt_stat.num_pid_lookups++;
  return true;
}

// A zero answer comes back both without hooks and after a failed lookup, so callers test inode for
// 0. The address pointers point into the key: 4 bytes for IPv4 keys, 16 for IPv6.
socket_answer ask_socket_of_flow(const flow_key *key) {
  socket_answer a{};
  if (s_socket_hooks == nullptr) return a;
  bool v4 = key->key_type == KEY_TYPE_IPV4 || key->key_type == KEY_TYPE_DHCPV4;
  const auto *src = v4 ? reinterpret_cast<const uint8_t *>(&key->ipv4.src_ip)
                       : reinterpret_cast<const uint8_t *>(key->ipv6.src_ip);
  const auto *dst = v4 ? reinterpret_cast<const uint8_t *>(&key->ipv4.dst_ip)
                       : reinterpret_cast<const uint8_t *>(key->ipv6.dst_ip);
  if (s_socket_hooks->info_for_flow(v4 ? AF_INET : AF_INET6, IPPROTO_TCP, src, dst, key->src_port, key->dst_port,
                                    &a.inode, &a.uid, &a.state) != 0) {
    // Clears whatever the hook may have written before it failed.
    a = socket_answer{};
  }
  return a;
}

// Outcomes: inode with pid > 0 stores the pid. Inode without a pid logs and falls through to -1.
// No inode and a FIN_WAIT1, FIN_WAIT2 or TIME_WAIT state stores -2, which is not a failure. Any
// other state stores -1 and counts a failure.
void set_pid_from_socket_answer(flow_record *rec, const socket_answer &answer) {
  pkt_stat.num_pid_lookups++;
  if (answer.inode != 0) {
    if (answer.pid > 0) {
      rec->pid = answer.pid;
      return;
    }
    pr_level(LOG_LVL_DEBUG, "Failed to find pid for inode %u.\n", answer.inode);
  } else if (answer.state == TCP_FIN_WAIT1 || answer.state == TCP_FIN_WAIT2 || answer.state == TCP_TIME_WAIT) {
    // The socket is closing: no process to find any more.
    rec->pid = PID_IGNORE_LOOKUP;
    return;
  }
  rec->pid = PID_INVALID_RETRY;
  pkt_stat.num_failed_pid_lookups++;
}

// The packet-path lookup, bounded per export interval and skipped near the CPU limit.
void get_pid_for_flow(flow_record *rec) {
  // The cheap checks run first. A borrowed pid also spends one lookup of pid_lookup_counter's
  // budget.
  if (near_cpu_limit() || !conf_load(sensor_conf.enable_pid_lookup)) return;
  if (pid_lookup_counter >= conf_load(sensor_conf.max_pid_lookup_per_interval) || !flow_wants_pid(rec)) return;
  if (borrow_pid_from_reverse(rec)) {
    pid_lookup_counter++;
    return;
  }
  // Without hooks a flow that could not borrow keeps its pid, and no budget is spent.
  if (s_socket_hooks == nullptr) return;
  socket_answer a = ask_socket_of_flow(&rec->key);
  // A failed inode-to-pid call leaves pid 0, so the next call logs it and stores -1.
  if (a.inode != 0 && s_socket_hooks->pid_from_inode_uid(a.inode, a.uid, &a.pid) != 0) a.pid = 0;
  set_pid_from_socket_answer(rec, a);
  pid_lookup_counter++;
}
