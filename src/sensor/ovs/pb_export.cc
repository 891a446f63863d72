// Flow export: table scan, FlowInfo building, per-collector batches and the collector framing.
#include "flow_info.pb.h"
#include "machine_info.pb.h"

#include "sensor/ovs/pb_export.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "sensor/common/collector.h"
#include "sensor/common/cpulimit.h"
#include "sensor/common/dropped_flows.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/transport.h"

namespace {

constexpr uint8_t kTcpFlagRst = 0x04;
constexpr uint32_t kBinsOfPacketLength = 12;
constexpr uint32_t kBinsOfTcpOptions = 4;
constexpr uint32_t kBinsOfReceiveWindow = 6;

uint8_t *export_buf = nullptr;
size_t s_export_buf_size = 0;
protobuf_export_frame *sp_proto_buf[NUM_COLLECTOR_BUFS];
uint32_t s_proto_buf_size[NUM_COLLECTOR_BUFS];
uint32_t s_proto_buf_alloc = 0;  // bytes of each buffer after its length field
// Largest batch per slot, fixed when the connected list is built: datagrams stay within one UDP packet.
uint32_t s_proto_buf_limit[NUM_COLLECTOR_BUFS];
int s_connected_collectors[NUM_COLLECTOR_BUFS];
int s_num_connected_collectors = 0;

std::mutex s_iface_mutex;
uint8_t s_protobuf_iface_buf[4 + IFACE_INFO_MAX];
std::atomic<int> s_iface_info_changed{0};

const char s_sensor_version[] = QRV_SENSOR_VERSION;
export_services s_services{};
std::once_flag s_export_once;
int s_export_init_result = -1;

// Scan counters; the export thread (or the capture-file reader) alone runs passes.
int cpu_limit_cnt = 0;
uint32_t s_ss_counter = 1;
uint64_t s_total_exported_pkts = 0;
uint64_t s_total_exported_bytes = 0;
uint64_t s_total_exported_flows = 0;
uint64_t export_counter = 0;
uint64_t s_prev_capture_drops = 0;

SensorProto::FlowInfo *s_flow_info = nullptr;

uint64_t tv_usec(const timeval &tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

void set_bin(SensorProto::SixteenBins *b, uint32_t n) {
  switch (n) {
    case 0: b->set_bin1(1); break;
    case 1: b->set_bin2(1); break;
    case 2: b->set_bin3(1); break;
    case 3: b->set_bin4(1); break;
    case 4: b->set_bin5(1); break;
    case 5: b->set_bin6(1); break;
    case 6: b->set_bin7(1); break;
    case 7: b->set_bin8(1); break;
    case 8: b->set_bin9(1); break;
    case 9: b->set_bin10(1); break;
    case 10: b->set_bin11(1); break;
    case 11: b->set_bin12(1); break;
    default: break;
  }
}

// Bin n+1 is written with the value 1 for every set bit n of the mask.
void set_bins(SensorProto::SixteenBins *bins, uint32_t mask, uint32_t num_bins) {
  for (uint32_t n = 0; n < num_bins; n++) {
    if (mask & (1u << n)) {
      set_bin(bins, n);
    }
  }
}

// Key of FlowInfoFromSensor.flow_info: each FlowInfo is appended to a batch as one such field.
constexpr uint32_t kFlowInfoTag = google::protobuf::internal::WireFormatLite::MakeTag(
    SensorProto::FlowInfoFromSensor::kFlowInfoFieldNumber,
    google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

void populate_dhcp_info_protobuf(SensorProto::FlowKey *key, const flow_key &k) {
  SensorProto::DHCPInfo *dhcp = key->mutable_dhcp_info();
  dhcp->set_client_hw_address(k.dhcp_key.cli_hw_addr, sizeof(k.dhcp_key.cli_hw_addr));
  dhcp->set_transaction_id(k.dhcp_key.xid);
}

void populate_ipinfo_protobuf(SensorProto::FlowInfo *fi, const flow_record &r) {
  SensorProto::IPInfo *ip = fi->mutable_ip_info();
  if (r.ip_options_present) ip->set_ip_options_present(1);
  if (r.ttl_changed) ip->set_ttl_changed(1);
  if (r.ip_len_err) ip->set_length_error(1);
  if (r.ip_res_not_zero) ip->set_ip_reserved_not_zero(1);
  if (r.ip_dont_frag_set) ip->set_dont_fragment_set(1);
  if (r.ip_dont_frag_change) ip->set_dont_fragment_flag_changed(1);
  if (r.ip_ping_of_death) ip->set_ping_of_death(1);
  if (r.fragment_seen) ip->set_fragment_seen(1);
  if (r.tiny_frag_seen) ip->set_tiny_fragment_seen(1);
  ip->set_last_cached_ttl(r.last_cached_ttl);
  ip->set_packet_id(ntohs(r.ip_packet_id));
  if (r.policy.deny_policy != 0 || r.policy.policy_applied != 0) {
    SensorProto::PacketDisposition *pd = ip->mutable_packet_disposition();
    if (r.policy.deny_policy != 0) pd->set_deny_policy(r.policy.deny_policy);
    if (r.policy.policy_applied != 0) pd->set_policy_applied(r.policy.policy_applied);
  }
}

void populate_accumulated_flags_protobuf(SensorProto::AccumulatedTCPFlags *f, const tcp_stats &t) {
  const uint32_t *c = t.tcp_flags_count;
  if (c[TCP_FLAG_FIN_BIT]) f->set_fin(c[TCP_FLAG_FIN_BIT]);
  if (c[TCP_FLAG_SYN_BIT]) f->set_syn(c[TCP_FLAG_SYN_BIT]);
  if (c[TCP_FLAG_RST_BIT]) f->set_rst(c[TCP_FLAG_RST_BIT]);
  if (c[TCP_FLAG_PSH_BIT]) f->set_psh(c[TCP_FLAG_PSH_BIT]);
  if (c[TCP_FLAG_ACK_BIT]) f->set_ack(c[TCP_FLAG_ACK_BIT]);
  if (c[TCP_FLAG_URG_BIT]) f->set_urg(c[TCP_FLAG_URG_BIT]);
  if (c[TCP_FLAG_ECE_BIT]) f->set_ece(c[TCP_FLAG_ECE_BIT]);
  if (c[TCP_FLAG_CWR_BIT]) f->set_cwr(c[TCP_FLAG_CWR_BIT]);
  if (c[TCP_FLAG_NC_BIT]) f->set_nc(c[TCP_FLAG_NC_BIT]);
}

void populate_tcp_info_protobuf(SensorProto::FlowInfo *fi, const flow_record &r) {
  const tcp_stats &t = r.tcp_tx_stats;
  SensorProto::TCPInfo *tcp = fi->mutable_tcp_info();
  populate_accumulated_flags_protobuf(tcp->mutable_accumulated_flags(), t);
  tcp->set_sequence_num(t.seq_no);
  tcp->set_ack_num(t.ack_no);
  if (t.tcp_syn_fin_set) tcp->set_syn_and_fin_set(1);
  if (t.tcp_xmax_set) tcp->set_xmas_flags_set(1);
  if (t.tcp_null_set) tcp->set_null_flags(1);
  if (t.tcp_syn_with_data) tcp->set_syn_with_data(1);
  if (t.tcp_fin_no_ack) tcp->set_fin_with_no_ack(1);
  if (t.tcp_rst_no_ack) tcp->set_rst_with_no_ack(1);
  if (t.tcp_syn_fin_rst_ack_zero) tcp->set_syn_fin_rst_ack_all_zero(1);
  if (t.tcp_urg_inconsistent) tcp->set_urg_ptr_not_consistent(1);
  if (t.tcp_syn_rst_set) tcp->set_syn_and_rst_set(1);
  if (t.possible_sequence_num_guess) tcp->set_possible_sequence_num_guess(1);
  if (t.possible_retransmission) tcp->set_possible_retransmission(1);
  if (t.ack_repeated) tcp->set_ack_repeated(1);
  set_bins(tcp->mutable_option_len_bins()->mutable_sixteen_bins(), t.tcp_hdr_opts_bins, kBinsOfTcpOptions);
  set_bins(tcp->mutable_rcv_window_bins()->mutable_sixteen_bins(), t.receive_window_bins, kBinsOfReceiveWindow);
}

void populate_flow_features(SensorProto::FlowInfo *fi, const flow_record &r, const timeval &tv) {
  SensorProto::FlowFeatures *ff = fi->add_flow_features();
  ff->set_packet_count(r.tx_pkts);
  ff->set_byte_count(r.txBytes);
  ff->set_random_packet_length(r.random_packet_length);
  ff->set_num_flowlets(r.num_flowlets);
  ff->set_current_burst(r.current_burst);
  uint32_t burst = r.current_burst;
  timeval burst_tv = r.current_burst_tv;
  if (r.max_burst > r.current_burst) {
    burst = r.max_burst;
    burst_tv = r.max_burst_tv;
  }
  ff->set_max_burst(burst);
  int64_t index = (burst_tv.tv_sec - tv.tv_sec) * 1000 + (burst_tv.tv_usec - tv.tv_usec) / 1000;
  ff->set_max_burst_index(static_cast<uint32_t>(index));
  if (r.packet_length_bins != 0) {
    set_bins(ff->mutable_packet_length_bins()->mutable_sixteen_bins(), r.packet_length_bins, kBinsOfPacketLength);
  }
  SensorProto::SocketStats *ss = ff->mutable_socket_stats();
  if (r.ss.tcp_rtt_usec) ss->set_tcp_rtt(r.ss.tcp_rtt_usec);
  if (r.ss.tcp_pkts_retransmitted) ss->set_tcp_pkts_retransmitted(r.ss.tcp_pkts_retransmitted);
  if (r.ss.tcp_cwnd_bytes) ss->set_tcp_cwnd_bytes(r.ss.tcp_cwnd_bytes);
  if (r.ss.tcp_mss_bytes) ss->set_tcp_mss_bytes(r.ss.tcp_mss_bytes);
  if (r.tcp_syn_only_count) ss->set_tcp_syn_only_count(r.tcp_syn_only_count);
  if (static_cast<uint32_t>(r.tcp_handshake_usec) != 0) ss->set_tcp_handshake_usec(r.tcp_handshake_usec);
  if (r.ss.is_zero_window > 0) ss->set_is_zero_window(true);
  if (conf_load(sensor_conf.enable_data_flowlet_track) && r.flowlet_pkt_cnt != 0 && r.flowlet_byte_cnt != 0) {
    SensorProto::DataFlowletInfo *fl = ff->add_data_flowlet_info();
    uint64_t start = tv_usec(r.first_seen_tv);
    if (r.flowlet_start_time > start && !r.flowlet_continued) {
      fl->set_flowlet_start_time(r.flowlet_start_time - start);
    }
    if (r.flowlet_end_time > start) {
      fl->set_flowlet_end_time(r.flowlet_end_time - start);
    }
    fl->set_packet_count(r.flowlet_pkt_cnt);
    fl->set_byte_count(r.flowlet_byte_cnt);
    if (r.flowlet_first_pkt_seq_no) fl->set_flowlet_id(r.flowlet_first_pkt_seq_no);
    if (r.flowlet_first_pkt_ack_no) fl->set_flowlet_reverse_id(r.flowlet_first_pkt_ack_no);
    if (r.flowlet_continued) fl->set_previous_flowlet_continued(true);
  }
}

// Builds the FlowInfo of one snapshot into fi (cleared first; its storage is reused).
void build_flow_info(SensorProto::FlowInfo *fi, const flow_record &r, const timeval &tv) {
  const flow_key &k = r.key;
  fi->Clear();
  SensorProto::FlowKey *key = fi->mutable_key();
  switch (k.key_type) {
    case KEY_TYPE_IPV4:
    case KEY_TYPE_DHCPV4:
      key->set_src_address(&k.ipv4.src_ip, 4);
      key->set_dst_address(&k.ipv4.dst_ip, 4);
      break;
    case KEY_TYPE_IPV6:
    case KEY_TYPE_DHCPV6:
      key->set_src_address(k.ipv6.src_ip, 16);
      key->set_dst_address(k.ipv6.dst_ip, 16);
      break;
    default:
      break;
  }
  if (k.proto != IPPROTO_ICMP && k.proto != IPPROTO_ICMPV6) {
    key->set_src_port(k.src_port);
    key->set_dst_port(k.dst_port);
  }
  key->set_proto(k.proto);
  switch (k.key_type) {
    case KEY_TYPE_IPV4: key->set_key_type(SensorProto::FlowKey::IPV4); break;
    case KEY_TYPE_IPV6: key->set_key_type(SensorProto::FlowKey::IPV6); break;
    case KEY_TYPE_ETH: key->set_key_type(SensorProto::FlowKey::MAC); break;
    case KEY_TYPE_DHCPV4: key->set_key_type(SensorProto::FlowKey::DHCPV4); break;
    case KEY_TYPE_DHCPV6: key->set_key_type(SensorProto::FlowKey::DHCPV6); break;
    default: pr_level(LOG_LVL_ERR, "Invalid key_type value %d for flow.\n", k.key_type); break;
  }
  if (k.key_type == KEY_TYPE_DHCPV4 || k.key_type == KEY_TYPE_DHCPV6) {
    populate_dhcp_info_protobuf(key, k);
  }
  key->set_flow_start_time(tv_usec(r.flow_start_time));
  fi->set_start_time(tv_usec(r.first_seen_tv));
  fi->set_end_time(tv_usec(r.last_seen_tv));
  if (k.iface_id != 0) {
    fi->set_interface_id(k.iface_id);
  }
  if (r.sll_pkttype != 0) {
    fi->set_on_ingress(r.sll_pkttype != 5);
  }
  if (r.client_endpoint != CLIENT_NOT_DETERMINED) {
    fi->set_source_is_client(r.client_endpoint == SRC_IS_CLIENT);
  }
  fi->set_process_id(r.pid);
  if (k.eth_type == 0x0800 || k.eth_type == 0x86DD) {
    populate_ipinfo_protobuf(fi, r);
  }
  populate_flow_features(fi, r, tv);
  if (k.proto == IPPROTO_TCP) {
    populate_tcp_info_protobuf(fi, r);
  }
  if ((k.proto == IPPROTO_ICMP || k.proto == IPPROTO_ICMPV6) && r.pkt_arrival_time != nullptr) {
    uint32_t n = r.tx_pkts < ICMP_ARRIVAL_ENTRIES ? r.tx_pkts : ICMP_ARRIVAL_ENTRIES;
    for (uint32_t i = 0; i < n; i++) {
      SensorProto::ICMPInfo *icmp = fi->add_icmp_info();
      icmp->set_time_from_start_time(r.pkt_arrival_time[i]);
      icmp->set_type(k.src_port);
      icmp->set_code(k.dst_port);
    }
  }
}

// Sends a slot's batch and empties it. Bytes handed to the channel, 0 when the send failed, -1
// when the slot has no channel.
long flush_collector_buf(int slot) {
  channel *ch = get_collector_channel(slot, COLLECTOR_TARGET_FLOW);
  protobuf_export_frame *frame = sp_proto_buf[slot];
  uint32_t used = s_proto_buf_size[slot];
  s_proto_buf_size[slot] = 0;
  if (ch == nullptr) {
    pr_level(LOG_LVL_ERR, "Can not get transport channel for flow export\n");
    return -1;
  }
  frame->size = used;
  long r;
  if (get_transport_type(ch) == TRANSPORT_TYPE_STREAM) {
    r = transport_send(ch, frame, used + sizeof(frame->size), 10000);
  } else {
    r = transport_send(ch, frame->proto_buf, used, 10000);
  }
  release_collector_channel(ch);
  if (r == -1) {
    s_iface_info_changed = 1;
    return 0;
  }
  return r;
}

// Sending step 2: the slots connected this pass, in slot order. Returns how many.
int build_connected_collectors_list(int num_collectors) {
  int prev_count = s_num_connected_collectors;
  int count = 0;
  bool changed = false;
  uint32_t export_limit = sensor_conf.export_size < s_proto_buf_alloc ? sensor_conf.export_size : s_proto_buf_alloc;
  for (int i = 0; i < num_collectors; i++) {
    channel *ch = get_collector_channel(i, COLLECTOR_TARGET_FLOW);
    bool connected = ch != nullptr && ch->state == TRANSPORT_STATE_CONNECTED;
    uint32_t limit = export_limit;
    if (ch != nullptr && get_transport_type(ch) == TRANSPORT_TYPE_DGRAM && limit > MAX_UDP_DATAGRAM) {
      limit = MAX_UDP_DATAGRAM;
    }
    s_proto_buf_limit[i] = limit;
    release_collector_channel(ch);
    if (!connected) {
      pr_level(LOG_LVL_DEBUG, "Collectors %d is NOT in connected state.\n", i);
      continue;
    }
    if (count >= prev_count || s_connected_collectors[count] != i) {
      changed = true;
    }
    s_connected_collectors[count++] = i;
  }
  if (count != prev_count) {
    pr_level(LOG_LVL_DEBUG, "Number of connected collectors changed from %d to %d.\n", prev_count, count);
    changed = true;
  }
  if (changed) {
    s_iface_info_changed = 1;
  }
  s_num_connected_collectors = count;
  pr_level(LOG_LVL_DEBUG, "Number of connected collectors = %d.\n", count);
  return count;
}

// The export area: one reference per snapshot first, then a copy slot per reference, used when the
// record stays in the table.
constexpr size_t kExportStride = export_area_size(1);

uint32_t export_area_capacity(size_t buf_size) { return static_cast<uint32_t>(buf_size / kExportStride); }

struct scan_state {
  const flow_record **refs;  // the pass's snapshots in scan order
  flow_snapshot *slots;      // slot i holds the copy behind refs[i] when one is needed
  uint32_t capacity;
  size_t buf_size;
  uint32_t scanned;
  uint32_t exported;
  uint32_t inactive;
  uint32_t skipped;
  uint32_t tcp;
  uint32_t udp;
  int debug;
  flow_record *expired;  // unlinked in the scan, freed after the table lock is released
};

// Step 2a: decides once per record whether it is the sensor's own traffic to a collector.
void check_collector_flow(flow_record *rec) {
  if (rec->ignored_export != FLOW_EXPORT_UNCHECKED || sensor_conf.erspan_mode || !rec->active) {
    return;
  }
  rec->ignored_export = FLOW_EXPORT_KEEP;
  const flow_key &k = rec->key;
  if (k.key_type != KEY_TYPE_IPV4 || k.proto != IPPROTO_TCP) {
    return;
  }
  uint32_t port = sensor_conf.drop_collector_port;
  if (port != 0 && (k.src_port == port || k.dst_port == port)) {
    rec->ignored_export = FLOW_EXPORT_SKIPPED;
    const auto *sa = reinterpret_cast<const uint8_t *>(&k.ipv4.src_ip);
    const auto *da = reinterpret_cast<const uint8_t *>(&k.ipv4.dst_ip);
    pr_level(LOG_LVL_DEBUG,
             "Found and ignored collector flows matching port %d:\n\tSRC IP:%d.%d.%d.%d\t\tDST "
             "IP:%d.%d.%d.%d\n\tSRC PORT:%d\t\t\tDST PORT:%d\n",
             static_cast<int>(port), sa[0], sa[1], sa[2], sa[3], da[0], da[1], da[2], da[3], k.src_port, k.dst_port);
    return;
  }
  sock_ipv4_key src{k.ipv4.src_ip, k.src_port};
  sock_ipv4_key dst{k.ipv4.dst_ip, k.dst_port};
  if (sensor_conf.drop_special_flows && dropped_flows_ht_find_either(&src, &dst) == 0) {
    rec->ignored_export = FLOW_EXPORT_SKIPPED;
    const auto *sa = reinterpret_cast<const uint8_t *>(&k.ipv4.src_ip);
    const auto *da = reinterpret_cast<const uint8_t *>(&k.ipv4.dst_ip);
    pr_level(LOG_LVL_DEBUG,
             "Found and ignored collector flows in hashtable:\n\tSRC IP:%d.%d.%d.%d\t\tDST "
             "IP:%d.%d.%d.%d\n\tSRC PORT:%d\t\t\tDST PORT:%d\n",
             sa[0], sa[1], sa[2], sa[3], da[0], da[1], da[2], da[3], k.src_port, k.dst_port);
  }
}

// The aging that ends a record's visit, known before the record is touched: the timeout it is left with.
uint16_t aged_timeout(const flow_record *rec) {
  uint32_t erspan = sensor_conf.erspan_mode ? 1 : 0;
  uint16_t timeout = rec->timeout;
  if (total_number_flows > 64000 + 192000 * erspan && timeout != 0) {
    timeout = 1;
  } else if (total_number_flows > 32000 + 96000 * erspan && timeout > 10) {
    timeout = 10;
  }
  return timeout == 0 ? 0 : static_cast<uint16_t>(timeout - 1);
}

flow_walk_action scan_record(flow_record *rec, void *arg) {
  auto *st = static_cast<scan_state *>(arg);
  st->scanned++;
  check_collector_flow(rec);
  if (rec->key.proto == IPPROTO_TCP) {
    st->tcp++;
  } else if (rec->key.proto == IPPROTO_UDP) {
    st->udp++;
  }
  bool expires = rec->timeout != 0 && aged_timeout(rec) == 0;
  bool flags_cleared = false;
  if (rec->active) {
    if (st->debug) {
      print_flow_record(rec);
    }
    if (rec->ignored_export == FLOW_EXPORT_SKIPPED) {
      st->skipped++;
    } else {
      if (st->exported >= st->capacity) {
        size_t taken = static_cast<size_t>(st->exported) * kExportStride;
        pr_level(LOG_LVL_DEBUG, "Not enough space: %u vs. %u\n", static_cast<unsigned>(st->buf_size - taken),
                 static_cast<unsigned>(kExportStride));
        return FLOW_WALK_NEXT_BUCKET;
      }
      if (conf_load(sensor_conf.enable_data_flowlet_track)) {
        rec->flowlet_last_exported = rec->flowlet_end_time;
      }
      if (expires) {
        // The record leaves the table in this pass and lives on the expired list until the snapshots
        // are sent: it is its own snapshot. Its interval is over, so its flags count as cleared.
        st->refs[st->exported] = rec;
      } else {
        flow_snapshot *snap = &st->slots[st->exported];
        memcpy(static_cast<void *>(&snap->rec), rec, sizeof(*rec));
        snap->rec.next = nullptr;
        if (rec->pkt_arrival_time != nullptr) {
          memcpy(snap->icmp_arrival, rec->pkt_arrival_time, sizeof(snap->icmp_arrival));
          snap->rec.pkt_arrival_time = snap->icmp_arrival;
        }
        st->refs[st->exported] = &snap->rec;
      }
      // The running totals take the interval's counters before the clear empties them.
      s_total_exported_pkts += rec->tx_pkts;
      s_total_exported_bytes += rec->txBytes;
      if (!expires) {
        clear_flow_record_interval(rec);
      }
      flags_cleared = true;
      st->exported++;
    }
    if (num_active_flows == 0) {
      pr_level(LOG_LVL_ERR, "num_active_flows should not have been 0!\n");
    } else {
      num_active_flows--;
    }
  } else {
    st->inactive++;
  }
  rec->active = 0;
  if (rec->timeout == 0) {
    return FLOW_WALK_KEEP;
  }
  rec->timeout = aged_timeout(rec);
  if (!expires) {
    return FLOW_WALK_KEEP;
  }
  if (!flags_cleared && (rec->tcp_tx_stats.accumulated_tcp_flags & kTcpFlagRst)) {
    flow_key reverse;
    make_reverse_flow_key(&rec->key, &reverse);
    flow_record *other = find_bucket(&reverse);
    if (other != nullptr && other != rec) {
      other->timeout = 1;
    }
  }
  return FLOW_WALK_FREE;
}

// The thread's stop request and its one wait: a stop wakes the sleep at once.
std::mutex s_thread_mutex;
std::condition_variable s_thread_wake;
bool s_thread_stop = false;
// Never destroyed at exit: a process may end with the thread still running.
std::thread *s_thread = nullptr;

// Sleeps until the monotonic deadline; false when a stop was asked for.
bool sleep_until_tick(std::chrono::steady_clock::time_point tick) {
  std::unique_lock<std::mutex> lock(s_thread_mutex);
  return !s_thread_wake.wait_until(lock, tick, [] { return s_thread_stop; });
}

timeval to_timeval(std::chrono::microseconds us) {
  return timeval{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
}

void export_thread() {
  uint32_t interval_ms = sensor_conf.export_interval;
  if (interval_ms > 1000 || interval_ms == 0) {
    interval_ms = 1000;
  }
  timespec res{};
  clock_getres(CLOCK_MONOTONIC, &res);
  pr_level(LOG_LVL_INFO, "real time resolution - %lu s %ld ns\n", static_cast<unsigned long>(res.tv_sec), res.tv_nsec);
  // Passes are timed on the monotonic clock, so that a change of the wall clock neither stops nor
  // hurries them; their time stamps are wall-clock times: the first tick's wall time plus the
  // monotonic time since.
  using std::chrono::microseconds;
  timeval now{};
  gettimeofday(&now, nullptr);
  auto mono_now = std::chrono::steady_clock::now();
  microseconds now_wall = microseconds(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec);
  microseconds first_wall = microseconds((static_cast<int64_t>(now.tv_sec) + 2) * 1000000 + rand() % 1000000);
  auto first_tick = mono_now + (first_wall - now_wall);
  auto tick = first_tick;
  auto prev_tick = tick;
  const auto interval = std::chrono::milliseconds(interval_ms);
  uint8_t discard[128];
  for (uint64_t pass = 0; sleep_until_tick(tick); pass++) {
    send_iface_info();
    auto basis = pass == 0 ? tick : prev_tick;
    microseconds basis_wall = first_wall + std::chrono::duration_cast<microseconds>(basis - first_tick);
    export_and_send(to_timeval(basis_wall - std::chrono::seconds(2)), loglevel == LOG_LVL_DEBUG);
    prev_tick = tick;
    tick += interval;
    uint32_t n = conf_load(sensor_conf.num_of_collectors);
    for (uint32_t i = 0; i < n; i++) {
      channel *ch = get_collector_channel(static_cast<int>(i), COLLECTOR_TARGET_FLOW);
      if (ch == nullptr) {
        pr_level(LOG_LVL_ERR, "%s: Can not get transport channel\n", "export_thread");
        continue;
      }
      if (export_counter % 64 == 0) {
        transport_recv(ch, discard, sizeof(discard), 1);
      }
      release_collector_channel(ch);
    }
    if (s_services.heartbeat != nullptr) {
      s_services.heartbeat();
    }
    export_counter++;
  }
}

int init_proto_export_internal() {
  uint32_t size = sensor_conf.export_size;
  s_proto_buf_alloc = size;
  for (int i = 0; i < NUM_COLLECTOR_BUFS; i++) {
    sp_proto_buf[i] = static_cast<protobuf_export_frame *>(calloc(1, sizeof(protobuf_export_frame) + size));
    if (sp_proto_buf[i] == nullptr) {
      pr_level(LOG_LVL_ERR, "Unable to create export buffer.\n");
      return -1;
    }
    s_proto_buf_size[i] = 0;
  }
  // The capture-file reader runs passes too, so the area exists in both modes.
  s_export_buf_size = export_area_size(sensor_conf.erspan_mode ? EXPORT_SNAPSHOTS_ERSPAN : EXPORT_SNAPSHOTS);
  export_buf = static_cast<uint8_t *>(calloc(1, s_export_buf_size));
  if (export_buf == nullptr) {
    pr_level(LOG_LVL_ERR, "Could not allocate memory for export_buf\n");
    return -1;
  }
  s_flow_info = new (std::nothrow) SensorProto::FlowInfo;
  return s_flow_info == nullptr ? -1 : 0;
}

}  // namespace

void set_export_services(const export_services *services) {
  s_services = services != nullptr ? *services : export_services{};
}

int init_proto_export(void) {
  std::call_once(s_export_once, [] {
    s_export_init_result = init_proto_export_internal();
    if (s_export_init_result == 0 && sensor_conf.pcap_file == nullptr) {
      try {
        s_thread = new std::thread(export_thread);
      } catch (const std::exception &) {
        s_export_init_result = -1;
      }
    }
  });
  return s_export_init_result;
}

void stop_export_thread(void) {
  {
    std::lock_guard<std::mutex> guard(s_thread_mutex);
    s_thread_stop = true;
  }
  s_thread_wake.notify_all();
  if (s_thread != nullptr) {
    s_thread->join();
    delete s_thread;
    s_thread = nullptr;
  }
}

namespace {

// A prefetch the optimiser keeps: a loop of plain prefetch hints has no effect it must preserve.
inline void prefetch_line(const char *p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*p));
#else
  __builtin_prefetch(p);
#endif
}

inline void prefetch_flow_record(const flow_record *rec) {
  // The lines every record needs: counters, the key, the state at the end; a copy fetches the rest.
  const char *p = reinterpret_cast<const char *>(rec);
  prefetch_line(p);
  prefetch_line(p + offsetof(flow_record, key));
  prefetch_line(p + offsetof(flow_record, active));
  prefetch_line(p + offsetof(flow_record, next));
}

// The scan proper: every bucket, every record in chain order. Expired records are unlinked and
// counted out of the table here, and their memory is returned by the caller after the lock is dropped.
void scan_flow_table(scan_state *st) {
  // Buckets go in order but their records sit anywhere in the pool: the bucket lines a few buckets
  // ahead name their records, whose lines are fetched while the current ones are handled.
  constexpr uint32_t kPrefetchAhead = 8;
  for (uint32_t bucket = 0; bucket < flow_records_size; bucket++) {
    if (bucket + kPrefetchAhead < flow_records_size) {
      const flow_bucket_hot &ahead = flow_bucket_index[bucket + kPrefetchAhead];
      uint32_t held = ahead.chain_len < FLOW_BUCKET_HOT_ENTRIES ? ahead.chain_len : FLOW_BUCKET_HOT_ENTRIES;
      for (uint32_t i = 0; i < held; i++) prefetch_flow_record(ahead.rec[i]);
    }
    flow_record *prev = nullptr;
    flow_record *rec = flow_records_hash[bucket];
    while (rec != nullptr) {
      flow_record *next = rec->next;
      flow_walk_action action = scan_record(rec, st);
      if (action == FLOW_WALK_FREE) {
        unlink_flow_record(bucket, prev, rec);
        if (total_number_flows > 0) {
          total_number_flows--;
        }
        rec->next = st->expired;
        st->expired = rec;
      } else if (action == FLOW_WALK_NEXT_BUCKET) {
        break;
      } else {
        prev = rec;
      }
      rec = next;
    }
  }
}

}  // namespace

// Memory of records unlinked by a scan (their ICMP arrays with them).
void free_expired_flow_records(flow_record *list) { release_unlinked_flow_records(list, 0); }

uint32_t export_flow_records_deferred(uint8_t *buf, size_t buf_size, uint32_t *exported, int debug, struct timeval tv,
                                      flow_record **expired) {
  if (near_cpu_limit()) {
    cpu_limit_cnt = 29;
  } else {
    uint32_t ss_interval = conf_load(sensor_conf.ss_calc_interval);
    if (ss_interval != 0) {
      if (s_ss_counter >= ss_interval) {
        s_ss_counter = 1;
      } else {
        s_ss_counter++;
      }
    }
    if (cpu_limit_cnt > 0) {
      cpu_limit_cnt--;
    }
  }
  uint64_t suppressed = log_limit_next_interval();
  if (suppressed != 0) {
    pr_level(LOG_LVL_WARN, "%lu repeated packet log lines suppressed\n", static_cast<unsigned long>(suppressed));
  }
  scan_state st{};
  st.capacity = buf == nullptr ? 0 : export_area_capacity(buf_size);
  st.refs = reinterpret_cast<const flow_record **>(buf);
  st.slots = reinterpret_cast<flow_snapshot *>(buf + static_cast<size_t>(st.capacity) * sizeof(const flow_record *));
  st.buf_size = buf_size;
  st.debug = debug;
  scan_flow_table(&st);
  pr_level(LOG_LVL_INFO,
           "%lu/%lu - Scanned %d flows (active %d / inactive %d / skipped %d) - %d TCP / %d UDP "
           "\tinsertions:%lu collision:%lu find:%lu (pkts/bytes = %lu/%lu)\n",
           static_cast<unsigned long>(tv.tv_sec), static_cast<unsigned long>(tv.tv_usec), st.scanned, st.exported,
           st.inactive, st.skipped, st.tcp, st.udp, static_cast<unsigned long>(htable_stats.total_inserts),
           static_cast<unsigned long>(htable_stats.insert_collisions),
           static_cast<unsigned long>(htable_stats.total_find), static_cast<unsigned long>(s_total_exported_pkts),
           static_cast<unsigned long>(s_total_exported_bytes));
  pkt_stat.total_exported_flows += st.exported;
  // The packet path borrows a flow's pid a limited number of times per interval.
  pid_lookup_counter = 0;
  if (exported != nullptr) {
    *exported = st.exported;
  }
  *expired = st.expired;
  return num_active_flows;
}

const flow_record *const *export_area_snapshots(const uint8_t *export_buf) {
  return reinterpret_cast<const flow_record *const *>(export_buf);
}

uint32_t export_flow_records(uint8_t *buf, size_t buf_size, uint32_t *exported, int debug, struct timeval tv) {
  flow_record *expired = nullptr;
  uint32_t count = 0;
  uint32_t still_active = export_flow_records_deferred(buf, buf_size, &count, debug, tv, &expired);
  // Records that were their own snapshots are copied into their slots before they go.
  const flow_record **refs = reinterpret_cast<const flow_record **>(buf);
  flow_snapshot *slots = reinterpret_cast<flow_snapshot *>(buf + static_cast<size_t>(export_area_capacity(buf_size)) *
                                                                     sizeof(const flow_record *));
  for (uint32_t i = 0; i < count; i++) {
    if (refs[i] == &slots[i].rec) continue;
    memcpy(static_cast<void *>(&slots[i].rec), refs[i], sizeof(flow_record));
    slots[i].rec.next = nullptr;
    if (refs[i]->pkt_arrival_time != nullptr) {
      memcpy(slots[i].icmp_arrival, refs[i]->pkt_arrival_time, sizeof(slots[i].icmp_arrival));
      slots[i].rec.pkt_arrival_time = slots[i].icmp_arrival;
    }
    refs[i] = &slots[i].rec;
  }
  release_unlinked_flow_records(expired, 1);
  if (exported != nullptr) {
    *exported = count;
  }
  return still_active;
}

namespace {
// Sending steps 1 to 5 over the pass's snapshots, the i-th given by snapshot(i).
template <typename Snapshot>
uint64_t send_snapshots(uint32_t num_records, struct timeval tv, Snapshot snapshot) {
  uint32_t drop_count = 0;
  if (s_services.capture_drops != nullptr) {
    uint64_t drops = s_services.capture_drops();
    drop_count = static_cast<uint32_t>(drops - s_prev_capture_drops);
    s_prev_capture_drops = drops;
  }
  int num_collectors = static_cast<int>(conf_load(sensor_conf.num_of_collectors));
  if (num_collectors > NUM_COLLECTOR_BUFS) {
    num_collectors = NUM_COLLECTOR_BUFS;
  }
  int connected = build_connected_collectors_list(num_collectors);
  if (connected == 0) {
    pr_level(LOG_LVL_DEBUG, "Not able to find any collectors in CONNECTED state.\n");
    return 0;
  }
  if (g_host_name_id_size < 0 || g_host_name_id_size > HOSTNAME_ID_MAX) {
    return 0;
  }
  const uint32_t prefix = static_cast<uint32_t>(g_host_name_id_size);
  SensorProto::FlowInfo *fi = s_flow_info;
  uint64_t sent = 0;
  bool drop_pending = drop_count != 0;
  for (uint32_t i = 0; i < num_records; i++) {
    const flow_record &snap = snapshot(i);
    build_flow_info(fi, snap, tv);
    if (drop_pending) {
      fi->set_pkt_drop_count(drop_count);
    }
    uint32_t size = static_cast<uint32_t>(fi->ByteSizeLong());
    uint32_t need = static_cast<uint32_t>(google::protobuf::io::CodedOutputStream::VarintSize32(kFlowInfoTag) +
                                          google::protobuf::io::CodedOutputStream::VarintSize32(size)) +
                    size;
    int slot = static_cast<int>(snap.hash % static_cast<uint32_t>(num_collectors));
    bool slot_connected = false;
    for (int c = 0; c < connected; c++) {
      if (s_connected_collectors[c] == slot) {
        slot_connected = true;
        break;
      }
    }
    if (!slot_connected) {
      slot = s_connected_collectors[snap.hash % static_cast<uint32_t>(connected)];
    }
    uint32_t limit = s_proto_buf_limit[slot];
    uint32_t used = s_proto_buf_size[slot];
    if (used + (used == 0 ? prefix : 0) + need > limit && used != 0) {
      long r = flush_collector_buf(slot);
      if (r < 0) {
        continue;  // no channel: the batch and this record are lost
      }
      sent += static_cast<uint64_t>(r);
      used = 0;
    }
    if (prefix + need > limit) {
      pr_level(LOG_LVL_ERR, "Serialized protobuf to be exported is larger than buffer.\nExport buffer size: %d, Pb size: %d\n",
               static_cast<int>(sensor_conf.export_size), static_cast<int>(need));
      continue;
    }
    uint8_t *out = sp_proto_buf[slot]->proto_buf;
    if (used == 0) {
      memcpy(out, g_hostname_id_buf, prefix);
      used = prefix;
    }
    uint8_t *end = google::protobuf::io::CodedOutputStream::WriteTagToArray(kFlowInfoTag, out + used);
    end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(size, end);
    end = fi->SerializeWithCachedSizesToArray(end);
    used = static_cast<uint32_t>(end - out);
    s_proto_buf_size[slot] = used;
    drop_pending = false;
  }
  for (int slot = 0; slot < num_collectors; slot++) {
    if (s_proto_buf_size[slot] != 0) {
      long r = flush_collector_buf(slot);
      if (r > 0) {
        sent += static_cast<uint64_t>(r);
      }
    }
  }
  return sent;
}
}  // namespace

uint64_t export_protobuf_and_send(const flow_snapshot *rec, uint32_t num_records, struct timeval tv) {
  return send_snapshots(num_records, tv, [rec](uint32_t i) -> const flow_record & { return rec[i].rec; });
}

uint64_t export_snapshots_and_send(const flow_record *const *recs, uint32_t num_records, struct timeval tv) {
  return send_snapshots(num_records, tv, [recs](uint32_t i) -> const flow_record & { return *recs[i]; });
}

void send_dummy_export(void) {
  channel *ch = get_collector_channel(0, COLLECTOR_TARGET_PCAP);
  if (ch == nullptr) {
    pr_level(LOG_LVL_WARN, "can not get pcap channel\n");
    return;
  }
  if (g_host_name_id_size < 0 || g_host_name_id_size > HOSTNAME_ID_MAX) {
    release_collector_channel(ch);
    return;
  }
  uint8_t frame[4 + HOSTNAME_ID_BUF_SIZE];
  uint32_t size = static_cast<uint32_t>(g_host_name_id_size);
  memcpy(frame, &size, 4);
  memcpy(frame + 4, g_hostname_id_buf, size);
  if (get_transport_type(ch) == TRANSPORT_TYPE_STREAM) {
    transport_send(ch, frame, size + 4, 1000);
  } else {
    transport_send(ch, frame + 4, size, 1000);
  }
  release_collector_channel(ch);
}

void export_and_send(struct timeval ts, int debug) {
  if (init_proto_export() != 0) {
    return;
  }
  uint32_t exported = 0;
  flow_record *expired = nullptr;
  lock_flow_table();
  uint32_t still_active = export_flow_records_deferred(export_buf, s_export_buf_size, &exported, debug, ts, &expired);
  unlock_flow_table();
  if (exported != 0) {
    export_snapshots_and_send(export_area_snapshots(export_buf), exported, ts);
  }
  // Expired records served as their own snapshots: they go only now.
  free_expired_flow_records(expired);
  lock_collector_conf();
  bool has_pcap_channel = sensor_conf.pcap_channel != nullptr;
  unlock_collector_conf();
  if (has_pcap_channel) {
    send_dummy_export();
  }
  s_total_exported_flows += exported;
  pr_level(LOG_LVL_INFO, "\t\ttotal exported flows: %lu\n", static_cast<unsigned long>(s_total_exported_flows));
  if (still_active != 0) {
    pr_level(LOG_LVL_WARN, "flow records needs more than %lu bytes to export\n",
             static_cast<unsigned long>(s_export_buf_size));
  }
}

int get_proto_export_iface_info_changed(void) { return s_iface_info_changed; }
void set_proto_export_iface_info_changed(int value) { s_iface_info_changed = value; }

int serialize_host_interface_info(const export_iface *ifaces, int count) {
  SensorProto::FlowInfoFromSensor msg;
  if (sensor_conf.hostname != nullptr) msg.set_host_name(sensor_conf.hostname);
  if (sensor_conf.sensor_id != nullptr) msg.set_sensor_id(sensor_conf.sensor_id);
  msg.set_sensor_version(s_sensor_version);
  SensorProto::HostInterfaceInfo *info = msg.mutable_host_interface_info();
  info->set_sensor_timestamp_usec(static_cast<uint64_t>(time(nullptr)) * 1000000u);
  for (int i = 0; i < count; i++) {
    const export_iface &e = ifaces[i];
    if (e.index == 0 || (e.name != nullptr && strncmp(e.name, "vnet", 4) == 0) || !(e.flags & IFF_UP)) {
      continue;
    }
    SensorProto::InterfaceInfo *ii = info->add_interface_info();
    ii->set_id(static_cast<int32_t>(e.index));
    ii->set_mac_address(e.mac, sizeof(e.mac));
    for (int a = 0; a < e.num_ipv4; a++) {
      ii->add_ip_address(&e.ipv4[a], 4);
    }
    for (int a = 0; a < e.num_ipv6; a++) {
      ii->add_ip_address(e.ipv6[a], 16);
    }
  }
  size_t size = msg.ByteSizeLong();
  std::lock_guard<std::mutex> guard(s_iface_mutex);
  uint32_t stored = 0;
  if (size <= IFACE_INFO_MAX) {
    msg.SerializeWithCachedSizesToArray(s_protobuf_iface_buf + 4);
    stored = static_cast<uint32_t>(size);
  } else {
    pr_level(LOG_LVL_ERR, "not enough room for iface info (%d/%d)\n", static_cast<int>(size),
             static_cast<int>(IFACE_INFO_MAX));
  }
  memcpy(s_protobuf_iface_buf, &stored, 4);
  s_iface_info_changed = 1;
  return stored != 0 ? 0 : -1;
}

void send_iface_info(void) {
  if (!s_iface_info_changed) {
    return;
  }
  std::lock_guard<std::mutex> guard(s_iface_mutex);
  s_iface_info_changed = 0;
  uint32_t size;
  memcpy(&size, s_protobuf_iface_buf, 4);
  if (size == 0) {
    return;
  }
  uint32_t n = conf_load(sensor_conf.num_of_collectors);
  for (uint32_t i = 0; i < n; i++) {
    pr_level(LOG_LVL_DEBUG, "sending iface info to collector %d\n", static_cast<int>(i));
    channel *ch = get_collector_channel(static_cast<int>(i), COLLECTOR_TARGET_FLOW);
    if (ch == nullptr) {
      pr_level(LOG_LVL_ERR, "Cannot get transport channel for iface_info\n");
      continue;
    }
    long r = get_transport_type(ch) == TRANSPORT_TYPE_STREAM ? transport_send(ch, s_protobuf_iface_buf, size + 4, 1000)
                                                              : transport_send(ch, s_protobuf_iface_buf + 4, size, 1000);
    if (r == -1) {
      s_iface_info_changed = 1;
    }
    release_collector_channel(ch);
  }
}
