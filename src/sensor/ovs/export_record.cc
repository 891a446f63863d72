// Flow export, record encoding: the FlowInfo of one flow record written straight as protobuf bytes,
// field by field in field-number order, as the generated serializer would write that message.
#include "flow_info.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <netinet/in.h>

#include <cstring>

#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/ovs/export_internal.h"

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

constexpr uint32_t kBinsOfPacketLength = 12;
constexpr uint32_t kBinsOfTcpOptions = 4;
constexpr uint32_t kBinsOfReceiveWindow = 6;

// A cursor into a buffer the caller sized by FLOW_INFO_MAX_BYTES.
struct pb_out {
  // Each writer advances p, and nothing checks the end, so the caller's FLOW_INFO_MAX_BYTES must
  // cover every field written.
  uint8_t *p;

  // Each writer writes its field even when the value is zero; callers test first wherever a zero
  // is to be left out.
  void u32(int field, uint32_t v) { p = WireFormatLite::WriteUInt32ToArray(field, v, p); }
  void u64(int field, uint64_t v) { p = WireFormatLite::WriteUInt64ToArray(field, v, p); }
  void i32(int field, int32_t v) { p = WireFormatLite::WriteInt32ToArray(field, v, p); }
  void i64(int field, int64_t v) { p = WireFormatLite::WriteInt64ToArray(field, v, p); }
  void boolean(int field, bool v) { p = WireFormatLite::WriteBoolToArray(field, v, p); }
  void bytes(int field, const void *data, uint32_t size) {
    p = WireFormatLite::WriteTagToArray(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, p);
    p = CodedOutputStream::WriteVarint32ToArray(size, p);
    memcpy(p, data, size);
    p += size;
  }
  // A nested message: its tag and one byte kept for its length, which end() fills in. Almost every
  // nested message is shorter than 128 bytes; a longer one is moved up by the bytes its length needs.
  uint8_t *begin(int field) {
    p = WireFormatLite::WriteTagToArray(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, p);
    // Returns the reserved length byte and steps past it, so the body starts right after.
    return p++;
  }
  void end(uint8_t *length_at) {
    uint8_t *body = length_at + 1;
    uint32_t size = static_cast<uint32_t>(p - body);
    // A body of 100 bytes fits the one reserved byte.
    if (size < 128) {
      *length_at = static_cast<uint8_t>(size);
      return;
    }
    // For a 300-byte body, VarintSize32 is 2, so extra is 1: the body moves up one byte, the
    // two-byte length is written at length_at, and p grows by 1.
    size_t extra = CodedOutputStream::VarintSize32(size) - 1;
    // memmove is needed because source and destination overlap; the buffer needs room past p for
    // the shift.
    memmove(body + extra, body, size);
    CodedOutputStream::WriteVarint32ToArray(size, length_at);
    p += extra;
  }
};

// SixteenBins inside a bins message (field 2): bin n+1 is written with the value 1 for every set
// bit n of the mask.
void put_bins(pb_out &o, int field, uint32_t mask, uint32_t num_bins) {
  uint8_t *outer = o.begin(field);
  uint8_t *inner = o.begin(2);
  // Only bits below num_bins are looked at: a mask of 0b101 with 4 bins writes field 1 and field
  // 3, each with the value 1.
  for (uint32_t n = 0; n < num_bins; n++) {
    if (mask & (1u << n)) o.u32(static_cast<int>(n + 1), 1);
  }
  // The inner message is closed first, so the outer length includes any shift the inner end made.
  o.end(inner);
  o.end(outer);
}

void put_key(pb_out &o, const flow_record &r) {
  const flow_key &k = r.key;
  uint8_t *key = o.begin(SensorProto::FlowInfo::kKeyFieldNumber);
  switch (k.key_type) {
    case KEY_TYPE_IPV4:
    case KEY_TYPE_DHCPV4:
      o.bytes(1, &k.ipv4.src_ip, 4);
      o.bytes(2, &k.ipv4.dst_ip, 4);
      break;
    case KEY_TYPE_IPV6:
    case KEY_TYPE_DHCPV6:
      o.bytes(1, k.ipv6.src_ip, 16);
      o.bytes(2, k.ipv6.dst_ip, 16);
      break;
    default:
      break;
  }
  // ICMP keys carry no ports here; encode_flow_info repeats the key's ports inside each icmp_info.
  if (k.proto != IPPROTO_ICMP && k.proto != IPPROTO_ICMPV6) {
    o.u32(3, k.src_port);
    o.u32(4, k.dst_port);
  }
  o.u32(5, k.proto);
  o.u64(7, r.flow_start_time);
  // Stays -1 for an unknown key type: the error is logged and field 8 is omitted. Such keys, like
  // KEY_TYPE_ETH, also get no address fields.
  int key_type = -1;
  switch (k.key_type) {
    case KEY_TYPE_IPV4: key_type = SensorProto::FlowKey::IPV4; break;
    case KEY_TYPE_IPV6: key_type = SensorProto::FlowKey::IPV6; break;
    case KEY_TYPE_ETH: key_type = SensorProto::FlowKey::MAC; break;
    case KEY_TYPE_DHCPV4: key_type = SensorProto::FlowKey::DHCPV4; break;
    case KEY_TYPE_DHCPV6: key_type = SensorProto::FlowKey::DHCPV6; break;
    default: pr_level(LOG_LVL_ERR, "Invalid key_type value %d for flow.\n", k.key_type); break;
  }
  if (key_type >= 0) o.p = WireFormatLite::WriteEnumToArray(8, key_type, o.p);
  if (k.key_type == KEY_TYPE_DHCPV4 || k.key_type == KEY_TYPE_DHCPV6) {
    uint8_t *dhcp = o.begin(10);
    o.bytes(1, k.dhcp_key.cli_hw_addr, sizeof(k.dhcp_key.cli_hw_addr));
    o.u32(2, k.dhcp_key.xid);
    o.end(dhcp);
  }
  o.end(key);
}

void put_ip_info(pb_out &o, const flow_record &r, const flow_record_cold &c) {
  uint8_t *ip = o.begin(SensorProto::FlowInfo::kIpInfoFieldNumber);
  if (r.ip_options_present) o.u32(1, 1);
  if (r.ttl_changed) o.u32(2, 1);
  if (r.ip_len_err) o.u32(3, 1);
  if (r.ip_res_not_zero) o.u32(4, 1);
  // The policy message appears only when one of its two values is nonzero, and inside it only the
  // nonzero values are written.
  if (c.policy.deny_policy != 0 || c.policy.policy_applied != 0) {
    uint8_t *pd = o.begin(5);
    if (c.policy.deny_policy != 0) o.u32(2, c.policy.deny_policy);
    if (c.policy.policy_applied != 0) o.u32(5, c.policy.policy_applied);
    o.end(pd);
  }
  if (r.ip_dont_frag_set) o.u32(6, 1);
  if (r.ip_dont_frag_change) o.u32(7, 1);
  if (r.ip_ping_of_death) o.u32(8, 1);
  if (r.fragment_seen) o.u32(9, 1);
  if (r.tiny_frag_seen) o.u32(10, 1);
  // Fields 11 and 12 are always written; the packet id is turned from network to host order first.
  o.u32(11, r.last_cached_ttl);
  o.u32(12, ntohs(r.ip_packet_id));
  o.end(ip);
}

void put_tcp_info(pb_out &o, const flow_record &r) {
  const tcp_stats &t = r.tcp_tx_stats;
  uint8_t *tcp = o.begin(SensorProto::FlowInfo::kTcpInfoFieldNumber);
  // AccumulatedTCPFlags numbers its fields in flag-bit order, one past the bit.
  uint8_t *flags = o.begin(1);
  for (int bit = 0; bit < TCP_FLAG_BITS; bit++) {
    // A flag bit 1 seen 3 times becomes field 2 with the value 3; flags with a zero count are
    // omitted.
    if (t.tcp_flags_count[bit]) o.u32(bit + 1, t.tcp_flags_count[bit]);
  }
  o.end(flags);
  o.i64(2, t.seq_no);
  o.i64(3, t.ack_no);
  if (t.tcp_syn_fin_set) o.u32(4, 1);
  if (t.tcp_xmax_set) o.u32(5, 1);
  if (t.tcp_null_set) o.u32(6, 1);
  if (t.tcp_syn_with_data) o.u32(7, 1);
  if (t.tcp_fin_no_ack) o.u32(8, 1);
  if (t.tcp_rst_no_ack) o.u32(9, 1);
  if (t.tcp_syn_fin_rst_ack_zero) o.u32(10, 1);
  if (t.tcp_urg_inconsistent) o.u32(11, 1);
  if (t.possible_sequence_num_guess) o.u32(12, 1);
  if (t.possible_retransmission) o.u32(13, 1);
  // TCP option and window bins are written even for a zero mask, giving an empty SixteenBins;
  // packet length bins are written only when nonzero.
  put_bins(o, 14, t.tcp_hdr_opts_bins, kBinsOfTcpOptions);
  if (t.tcp_syn_rst_set) o.u32(15, 1);
  if (t.ack_repeated) o.u32(16, 1);
  put_bins(o, 17, t.receive_window_bins, kBinsOfReceiveWindow);
  o.end(tcp);
}

void put_flow_features(pb_out &o, const flow_record &r, const flow_record_cold &c, const timeval &tv) {
  uint8_t *ff = o.begin(SensorProto::FlowInfo::kFlowFeaturesFieldNumber);
  o.u64(2, r.tx_pkts);
  o.u64(3, r.txBytes);
  o.u32(4, r.random_packet_length);
  o.u32(5, r.current_burst);
  uint32_t burst = r.current_burst;
  flow_time burst_tv = r.current_burst_tv;
  // The larger burst wins, and a tie keeps the current burst with its time.
  if (r.max_burst > r.current_burst) {
    burst = r.max_burst;
    burst_tv = r.max_burst_tv;
  }
  o.u32(6, burst);
  // Milliseconds from the pass time to the burst time, usually negative. With a burst at 97.5 s
  // and tv at 100.0 s, this is -3000 + 500 = -2500, which the cast stores as 4294964796.
  int64_t index = (burst_tv.tv_sec - tv.tv_sec) * 1000 + (static_cast<int64_t>(burst_tv.tv_usec) - tv.tv_usec) / 1000;
  o.u32(7, static_cast<uint32_t>(index));
  o.u32(8, r.num_flowlets);
  if (r.packet_length_bins != 0) put_bins(o, 9, r.packet_length_bins, kBinsOfPacketLength);
  // The flowlet part appears only when tracking is on and both of its counts are nonzero; its
  // times are microsecond offsets from the record's first sighting.
  if (conf_load(sensor_conf.enable_data_flowlet_track) && c.flowlet_pkt_cnt != 0 && c.flowlet_byte_cnt != 0) {
    uint8_t *fl = o.begin(11);
    uint64_t start = timeval_usec(&r.first_seen_tv);
    if (c.flowlet_start_time > start && !c.flowlet_continued) o.u64(1, c.flowlet_start_time - start);
    if (c.flowlet_end_time > start) o.u64(2, c.flowlet_end_time - start);
    o.u32(3, c.flowlet_pkt_cnt);
    o.u64(4, c.flowlet_byte_cnt);
    if (c.flowlet_continued) o.boolean(5, true);
    if (c.flowlet_first_pkt_seq_no) o.u32(6, c.flowlet_first_pkt_seq_no);
    if (c.flowlet_first_pkt_ack_no) o.u32(7, c.flowlet_first_pkt_ack_no);
    o.end(fl);
  }
  // The socket-stats message is always written, even when every field inside it is skipped.
  uint8_t *ss = o.begin(12);
  if (c.ss.tcp_rtt_usec) o.u32(1, c.ss.tcp_rtt_usec);
  if (c.ss.tcp_pkts_retransmitted) o.u32(2, c.ss.tcp_pkts_retransmitted);
  if (c.ss.tcp_cwnd_bytes) o.u32(4, c.ss.tcp_cwnd_bytes);
  if (c.ss.tcp_mss_bytes) o.u32(5, c.ss.tcp_mss_bytes);
  // Only the low half decides, as it always has; the whole value is sent.
  uint64_t handshake_usec = flow_handshake_usec(&r);
  if (static_cast<uint32_t>(handshake_usec) != 0) o.u64(6, handshake_usec);
  if (r.tcp_syn_only_count) o.u32(7, r.tcp_syn_only_count);
  if (c.ss.is_zero_window > 0) o.boolean(8, true);
  o.end(ss);
  o.end(ff);
}

}  // namespace

uint8_t *encode_flow_info(const flow_record &r, const timeval &tv, uint8_t *out) {
  const flow_key &k = r.key;
  const flow_record_cold &c = *flow_cold_view(&r);
  pb_out o{out};
  put_key(o, r);
  o.u64(SensorProto::FlowInfo::kStartTimeFieldNumber, timeval_usec(&r.first_seen_tv));
  // IP details appear only for the IPv4 (0x0800) and IPv6 (0x86DD) ethertypes, and TCP details
  // only for TCP.
  if (k.eth_type == 0x0800 || k.eth_type == 0x86DD) put_ip_info(o, r, c);
  if (k.proto == IPPROTO_TCP) put_tcp_info(o, r);
  put_flow_features(o, r, c, tv);
  o.u64(SensorProto::FlowInfo::kEndTimeFieldNumber, timeval_usec(&r.last_seen_tv));
  // Omitted when sll_pkttype is 0; the value 5 writes false, and any other value writes true.
  if (r.sll_pkttype != 0) o.boolean(SensorProto::FlowInfo::kOnIngressFieldNumber, r.sll_pkttype != 5);
  if ((k.proto == IPPROTO_ICMP || k.proto == IPPROTO_ICMPV6) && c.pkt_arrival_time != nullptr) {
    // One icmp_info per packet, up to ICMP_ARRIVAL_ENTRIES: with 3 packets, three entries, each
    // carrying that packet's arrival value and the key's ports.
    uint32_t n = r.tx_pkts < ICMP_ARRIVAL_ENTRIES ? r.tx_pkts : ICMP_ARRIVAL_ENTRIES;
    for (uint32_t i = 0; i < n; i++) {
      uint8_t *icmp = o.begin(SensorProto::FlowInfo::kIcmpInfoFieldNumber);
      o.u32(1, c.pkt_arrival_time[i]);
      o.u32(2, k.src_port);
      o.u32(3, k.dst_port);
      o.end(icmp);
    }
  }
  if (r.client_endpoint != CLIENT_NOT_DETERMINED) {
    o.boolean(SensorProto::FlowInfo::kSourceIsClientFieldNumber, r.client_endpoint == SRC_IS_CLIENT);
  }
  if (k.iface_id != 0) o.u32(SensorProto::FlowInfo::kInterfaceIdFieldNumber, k.iface_id);
  // The pid is always written, even when it is 0.
  o.i32(SensorProto::FlowInfo::kProcessIdFieldNumber, r.pid);
  return o.p;
}

// Written after the end that encode_flow_info returned, so the drop count is the last field of the
// same FlowInfo.
uint8_t *encode_pkt_drop_count(uint32_t drops, uint8_t *out) {
  return WireFormatLite::WriteUInt32ToArray(SensorProto::FlowInfo::kPktDropCountFieldNumber, drops, out);
}
