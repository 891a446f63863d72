// The direct FlowInfo encoder against the protobuf runtime: for random records, the bytes it writes
// (with and without the drop count) are the bytes SerializeToString gives for the same record filled
// into a FlowInfo message field by field.
#include "flow_info.pb.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "sensor/common/flow_table.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/ovs/export_internal.h"

namespace {


// Bin counts per histogram: set_bins looks only at this many low bits of a mask, and set_bin can
// write at most 12 bins (bin1 to bin12).
constexpr uint32_t kBinsOfPacketLength = 12;
constexpr uint32_t kBinsOfTcpOptions = 4;
constexpr uint32_t kBinsOfReceiveWindow = 6;

// Maps bit index n to field bin(n+1). Any n above 11 writes nothing, so a mask bit past the
// twelfth never reaches the message.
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
  // Example: mask 0b10101 with num_bins 4 sets bin1 and bin3 only. Bit 4 is at or above num_bins
  // and is ignored, which is how a random 16-bit mask is trimmed to 4 TCP option bins.
  for (uint32_t n = 0; n < num_bins; n++) {
    if (mask & (1u << n)) {
      set_bin(bins, n);
    }
  }
}

// The hardware address is copied for the full size of the key's array, not for a length stored in
// the record.
void populate_dhcp_info_protobuf(SensorProto::FlowKey *key, const flow_key &k) {
  SensorProto::DHCPInfo *dhcp = key->mutable_dhcp_info();
  dhcp->set_client_hw_address(k.dhcp_key.cli_hw_addr, sizeof(k.dhcp_key.cli_hw_addr));
  dhcp->set_transaction_id(k.dhcp_key.xid);
}

// Each anomaly flag is set only when the record's flag is nonzero, so a zero flag leaves its field
// unset. The packet id is turned from network to host order.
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
  const pkt_disposition &policy = flow_cold_view(&r)->policy;
  // The disposition sub-message is created only when one of its two values is nonzero. mutable_
  // alone would make an empty sub-message present in the serialized bytes.
  if (policy.deny_policy != 0 || policy.policy_applied != 0) {
    SensorProto::PacketDisposition *pd = ip->mutable_packet_disposition();
    if (policy.deny_policy != 0) pd->set_deny_policy(policy.deny_policy);
    if (policy.policy_applied != 0) pd->set_policy_applied(policy.policy_applied);
  }
}

// Counts are indexed by flag bit; a zero count leaves that flag's field unset.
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

// Only the transmit-direction stats are read. The flags and both bin sub-messages are always
// created through mutable_, so they are present even when all their counts and bits are zero.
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

// Fills a single flow_features entry. Max burst takes max_burst and its time when it exceeds
// current_burst; otherwise it takes current_burst and its time.
void populate_flow_features(SensorProto::FlowInfo *fi, const flow_record &r, const timeval &tv) {
  SensorProto::FlowFeatures *ff = fi->add_flow_features();
  const flow_record_cold &cold = *flow_cold_view(&r);
  ff->set_packet_count(r.tx_pkts);
  ff->set_byte_count(r.txBytes);
  ff->set_random_packet_length(r.random_packet_length);
  ff->set_num_flowlets(r.num_flowlets);
  ff->set_current_burst(r.current_burst);
  uint32_t burst = r.current_burst;
  flow_time burst_tv = r.current_burst_tv;
  if (r.max_burst > r.current_burst) {
    burst = r.max_burst;
    burst_tv = r.max_burst_tv;
  }
  ff->set_max_burst(burst);
  // Milliseconds from tv to the burst time, with integer division truncating toward zero. Example:
  // burst 5 s 100000 us, tv 3 s 900000 us gives 2000 + (-800000)/1000 = 1200. A burst before tv
  // gives a negative index, which wraps when cast to uint32.
  int64_t index = (burst_tv.tv_sec - tv.tv_sec) * 1000 + (static_cast<int64_t>(burst_tv.tv_usec) - tv.tv_usec) / 1000;
  ff->set_max_burst_index(static_cast<uint32_t>(index));
  // With no length bins the sub-message is left out entirely.
  if (r.packet_length_bins != 0) {
    set_bins(ff->mutable_packet_length_bins()->mutable_sixteen_bins(), r.packet_length_bins, kBinsOfPacketLength);
  }
  // Socket stats are always present; each of their numbers is set only when nonzero.
  SensorProto::SocketStats *ss = ff->mutable_socket_stats();
  if (cold.ss.tcp_rtt_usec) ss->set_tcp_rtt(cold.ss.tcp_rtt_usec);
  if (cold.ss.tcp_pkts_retransmitted) ss->set_tcp_pkts_retransmitted(cold.ss.tcp_pkts_retransmitted);
  if (cold.ss.tcp_cwnd_bytes) ss->set_tcp_cwnd_bytes(cold.ss.tcp_cwnd_bytes);
  if (cold.ss.tcp_mss_bytes) ss->set_tcp_mss_bytes(cold.ss.tcp_mss_bytes);
  if (r.tcp_syn_only_count) ss->set_tcp_syn_only_count(r.tcp_syn_only_count);
  // Written only when the handshake was timed and the low 32 bits are nonzero. A value of 1<<32,
  // which random_record produces, is therefore left out.
  if (r.handshake_timed && static_cast<uint32_t>(r.tcp_handshake_usec) != 0) {
    ss->set_tcp_handshake_usec(r.tcp_handshake_usec);
  }
  if (cold.ss.is_zero_window > 0) ss->set_is_zero_window(true);
  // Flowlet info needs the config switch and both counts nonzero. Its times are offsets from
  // first_seen. The start is omitted when the flowlet continued or does not lie after first_seen;
  // the end is omitted when it does not lie after first_seen.
  if (conf_load(sensor_conf.enable_data_flowlet_track) && cold.flowlet_pkt_cnt != 0 && cold.flowlet_byte_cnt != 0) {
    SensorProto::DataFlowletInfo *fl = ff->add_data_flowlet_info();
    uint64_t start = timeval_usec(&r.first_seen_tv);
    if (cold.flowlet_start_time > start && !cold.flowlet_continued) {
      fl->set_flowlet_start_time(cold.flowlet_start_time - start);
    }
    if (cold.flowlet_end_time > start) {
      fl->set_flowlet_end_time(cold.flowlet_end_time - start);
    }
    fl->set_packet_count(cold.flowlet_pkt_cnt);
    fl->set_byte_count(cold.flowlet_byte_cnt);
    if (cold.flowlet_first_pkt_seq_no) fl->set_flowlet_id(cold.flowlet_first_pkt_seq_no);
    if (cold.flowlet_first_pkt_ack_no) fl->set_flowlet_reverse_id(cold.flowlet_first_pkt_ack_no);
    if (cold.flowlet_continued) fl->set_previous_flowlet_continued(true);
  }
}

// The FlowInfo message of a record, filled field by field: what the encoder must match.
void build_flow_info(SensorProto::FlowInfo *fi, const flow_record &r, const timeval &tv) {
  const flow_key &k = r.key;
  // Clearing lets a message be reused without keeping fields from an earlier record.
  fi->Clear();
  SensorProto::FlowKey *key = fi->mutable_key();
  // IPv4 and DHCPv4 keys both take 4-byte addresses from ipv4, and IPv6 and DHCPv6 both take 16
  // bytes. Ethernet and unknown key types get no addresses.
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
  // ICMP and ICMPv6 keys carry no ports, because their type and code are repeated in each
  // icmp_info entry instead.
  if (k.proto != IPPROTO_ICMP && k.proto != IPPROTO_ICMPV6) {
    key->set_src_port(k.src_port);
    key->set_dst_port(k.dst_port);
  }
  key->set_proto(k.proto);
  // Unknown key types, such as the 0 and 9 that random_record draws, leave key_type unset.
  switch (k.key_type) {
    case KEY_TYPE_IPV4: key->set_key_type(SensorProto::FlowKey::IPV4); break;
    case KEY_TYPE_IPV6: key->set_key_type(SensorProto::FlowKey::IPV6); break;
    case KEY_TYPE_ETH: key->set_key_type(SensorProto::FlowKey::MAC); break;
    case KEY_TYPE_DHCPV4: key->set_key_type(SensorProto::FlowKey::DHCPV4); break;
    case KEY_TYPE_DHCPV6: key->set_key_type(SensorProto::FlowKey::DHCPV6); break;
    default: break;
  }
  if (k.key_type == KEY_TYPE_DHCPV4 || k.key_type == KEY_TYPE_DHCPV6) {
    populate_dhcp_info_protobuf(key, k);
  }
  key->set_flow_start_time(r.flow_start_time);
  fi->set_start_time(timeval_usec(&r.first_seen_tv));
  fi->set_end_time(timeval_usec(&r.last_seen_tv));
  if (k.iface_id != 0) {
    fi->set_interface_id(k.iface_id);
  }
  // on_ingress is set only for a nonzero sll_pkttype; it is false only when the type equals 5.
  if (r.sll_pkttype != 0) {
    fi->set_on_ingress(r.sll_pkttype != 5);
  }
  // When the client is not determined, source_is_client stays unset.
  if (r.client_endpoint != CLIENT_NOT_DETERMINED) {
    fi->set_source_is_client(r.client_endpoint == SRC_IS_CLIENT);
  }
  fi->set_process_id(r.pid);
  // IP info is added only for the IPv4 and IPv6 ethertypes.
  if (k.eth_type == 0x0800 || k.eth_type == 0x86DD) {
    populate_ipinfo_protobuf(fi, r);
  }
  populate_flow_features(fi, r, tv);
  if (k.proto == IPPROTO_TCP) {
    populate_tcp_info_protobuf(fi, r);
  }
  const uint32_t *arrivals = flow_cold_view(&r)->pkt_arrival_time;
  // One icmp_info entry per packet, capped at ICMP_ARRIVAL_ENTRIES. Example: tx_pkts 3 gives 3
  // entries. With no arrival array, no entries are added.
  if ((k.proto == IPPROTO_ICMP || k.proto == IPPROTO_ICMPV6) && arrivals != nullptr) {
    uint32_t n = r.tx_pkts < ICMP_ARRIVAL_ENTRIES ? r.tx_pkts : ICMP_ARRIVAL_ENTRIES;
    for (uint32_t i = 0; i < n; i++) {
      SensorProto::ICMPInfo *icmp = fi->add_icmp_info();
      icmp->set_time_from_start_time(arrivals[i]);
      icmp->set_type(k.src_port);
      icmp->set_code(k.dst_port);
    }
  }
}

// A value of random width, so that every varint length comes up.
uint64_t wide(std::mt19937_64 &rng) { return rng() >> (rng() % 64); }

// A record with every field the encoder reads at random, key kinds and special values included.
// Half of them have a cold part.
void random_record(std::mt19937_64 &rng, flow_record *r, flow_record_cold *cold, uint32_t *arrivals) {
  // Zeroing the record and the cold part leaves every field that is not drawn below equal in both
  // encodings.
  memset(static_cast<void *>(r), 0, sizeof(*r));
  memset(static_cast<void *>(cold), 0, sizeof(*cold));
  // Without a cold part, the cold fields are still drawn, into scratch. The generator then
  // consumes the same number of values either way, and r->cold stays as the memset left it.
  flow_record_cold scratch;  // the draws stay the same with or without a cold part
  flow_record_cold *c = &scratch;
  if (rng() % 2) {
    r->cold = cold;
    c = cold;
  }
  auto bit = [&] { return static_cast<uint8_t>(rng() % 2); };
  static const uint8_t kKeyTypes[] = {KEY_TYPE_IPV4, KEY_TYPE_IPV6, KEY_TYPE_ETH, KEY_TYPE_DHCPV4, KEY_TYPE_DHCPV6, 0, 9};
  static const uint8_t kProtos[] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP, IPPROTO_ICMPV6, ARP_PROTO_REQUEST, 47};
  static const uint16_t kEthTypes[] = {0x0800, 0x86DD, 0x0806, 0x8100};
  flow_key &k = r->key;
  // One draw in 16 picks from all seven key types, including the invalid 0 and 9; the rest pick
  // among the five valid ones.
  k.key_type = kKeyTypes[rng() % (rng() % 16 == 0 ? 7 : 5)];
  k.proto = kProtos[rng() % 6];
  k.src_port = static_cast<uint16_t>(wide(rng));
  k.dst_port = static_cast<uint16_t>(wide(rng));
  k.eth_type = kEthTypes[rng() % 4];
  k.iface_id = rng() % 3 == 0 ? 0 : static_cast<uint32_t>(wide(rng));
  k.ipv6.src_ip[0] = rng();
  k.ipv6.src_ip[1] = rng();
  k.ipv6.dst_ip[0] = rng();
  k.ipv6.dst_ip[1] = rng();
  for (uint8_t &b : k.dhcp_key.cli_hw_addr) b = static_cast<uint8_t>(rng());
  k.dhcp_key.xid = static_cast<uint32_t>(wide(rng));
  r->ip_options_present = bit();
  r->ttl_changed = bit();
  r->ip_len_err = bit();
  r->ip_res_not_zero = bit();
  r->ip_dont_frag_change = bit();
  r->ip_ping_of_death = bit();
  r->tiny_frag_seen = bit();
  r->fragment_seen = bit();
  r->ip_dont_frag_set = bit();
  r->ip_packet_id = static_cast<uint16_t>(rng());
  r->last_cached_ttl = static_cast<uint8_t>(rng());
  c->policy.deny_policy = rng() % 2 ? 0 : static_cast<uint32_t>(wide(rng));
  c->policy.policy_applied = rng() % 2 ? 0 : static_cast<uint32_t>(wide(rng));
  // A quarter of the records get fewer than 20 packets, so the ICMP entry count sometimes falls
  // below ICMP_ARRIVAL_ENTRIES as well as reaching it.
  r->tx_pkts = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % 20) : static_cast<uint32_t>(wide(rng));
  r->txBytes = static_cast<uint32_t>(wide(rng));
  r->random_packet_length = static_cast<uint16_t>(rng() & 0x3fff);
  r->num_flowlets = static_cast<uint32_t>(wide(rng));
  r->current_burst = static_cast<uint32_t>(wide(rng));
  r->max_burst = static_cast<uint32_t>(wide(rng));
  // The current burst lies at or after 1700000000 s and the max burst at or before it. Each may be
  // chosen, so the burst index comes out both positive and negative.
  r->current_burst_tv = timeval{static_cast<time_t>(1700000000 + rng() % 100), static_cast<suseconds_t>(rng() % 1000000)};
  r->max_burst_tv = timeval{static_cast<time_t>(1700000000 - rng() % 100), static_cast<suseconds_t>(rng() % 1000000)};
  r->first_seen_tv = timeval{static_cast<time_t>(1700000000 + rng() % 100), static_cast<suseconds_t>(rng() % 1000000)};
  r->last_seen_tv = timeval{static_cast<time_t>(wide(rng) >> 20), static_cast<suseconds_t>(rng() % 1000000)};
  r->flow_start_time = wide(rng);
  r->packet_length_bins = rng() % 3 == 0 ? 0 : static_cast<uint16_t>(rng());
  c->ss.tcp_rtt_usec = rng() % 2 ? 0 : static_cast<uint32_t>(wide(rng));
  c->ss.tcp_pkts_retransmitted = rng() % 2 ? 0 : static_cast<uint32_t>(wide(rng));
  c->ss.tcp_cwnd_bytes = rng() % 2 ? 0 : static_cast<uint32_t>(wide(rng));
  c->ss.tcp_mss_bytes = rng() % 2 ? 0 : static_cast<uint32_t>(wide(rng));
  // Draws -1, 0 or 1; the negative and zero cases must both leave is_zero_window unset.
  c->ss.is_zero_window = static_cast<int>(rng() % 3) - 1;
  r->tcp_syn_only_count = rng() % 2 ? 0 : static_cast<uint32_t>(wide(rng));
  // A SYN's time, or a handshake's length that may have a zero low half.
  r->handshake_timed = static_cast<uint8_t>(rng() % 2);
  // A third of the draws give 0 or 1<<32, both with a zero low half, to exercise the 32-bit check
  // in the encoder.
  r->tcp_handshake_usec = rng() % 3 == 0 ? (rng() % 2) << 32 : wide(rng);
  c->flowlet_pkt_cnt = rng() % 4 == 0 ? 0 : static_cast<uint32_t>(wide(rng));
  c->flowlet_byte_cnt = rng() % 4 == 0 ? 0 : static_cast<uint32_t>(wide(rng));
  uint64_t start = timeval_usec(&r->first_seen_tv);
  // Unsigned arithmetic gives a time from 2 s before first_seen to just under 2 s after it, so
  // both outcomes of the later-than-start tests come up.
  c->flowlet_start_time = start + wide(rng) % 4000000 - 2000000;
  c->flowlet_end_time = start + wide(rng) % 4000000 - 2000000;
  c->flowlet_continued = static_cast<int>(rng() % 2);
  c->flowlet_first_pkt_seq_no = rng() % 2 ? 0 : static_cast<uint32_t>(wide(rng));
  c->flowlet_first_pkt_ack_no = rng() % 2 ? 0 : static_cast<uint32_t>(wide(rng));
  tcp_stats &t = r->tcp_tx_stats;
  t.tcp_syn_fin_set = bit();
  t.tcp_xmax_set = bit();
  t.tcp_null_set = bit();
  t.tcp_syn_with_data = bit();
  t.tcp_fin_no_ack = bit();
  t.tcp_rst_no_ack = bit();
  t.tcp_urg_inconsistent = bit();
  t.tcp_syn_fin_rst_ack_zero = bit();
  t.tcp_syn_rst_set = bit();
  t.possible_sequence_num_guess = bit();
  t.possible_retransmission = bit();
  t.ack_repeated = bit();
  for (uint32_t &count : t.tcp_flags_count) count = rng() % 3 == 0 ? 0 : static_cast<uint32_t>(wide(rng));
  t.tcp_hdr_opts_bins = static_cast<uint16_t>(rng());
  t.receive_window_bins = static_cast<uint16_t>(rng());
  t.seq_no = static_cast<uint32_t>(rng());
  t.ack_no = static_cast<uint32_t>(wide(rng));
  // Values 0 to 6 cover the unset case (0) and the value 5 that makes on_ingress false.
  r->sll_pkttype = static_cast<uint16_t>(rng() % 7);
  r->client_endpoint = static_cast<client_endpoint>(rng() % 3);
  static const pid_t kPids[] = {PID_NO_LOOKUP, PID_INVALID_RETRY, PID_IGNORE_LOOKUP, 1, 4194304};
  r->pid = rng() % 2 ? kPids[rng() % 5] : static_cast<pid_t>(rng() % 100000);
  // In half of the records the arrival pointer keeps its memset value, which covers the case of no
  // icmp_info entries.
  if (rng() % 2) {
    for (int i = 0; i < ICMP_ARRIVAL_ENTRIES; i++) arrivals[i] = static_cast<uint32_t>(wide(rng));
    c->pkt_arrival_time = arrivals;
  }
}

// The encoder's bytes for a record, with the drop count when it is not zero.
std::string encoded(const flow_record &r, const timeval &tv, uint32_t drops) {
  // The encoder writes into a buffer of the declared maximum size, and the length check follows.
  uint8_t buf[FLOW_INFO_MAX_BYTES];
  uint8_t *end = encode_flow_info(r, tv, buf);
  // The drop count is appended after the record's bytes. The reference instead sets pkt_drop_count
  // on the message, so the bytes match only when the runtime writes that field after every other
  // field present.
  if (drops != 0) end = encode_pkt_drop_count(drops, end);
  EXPECT_LE(static_cast<size_t>(end - buf), FLOW_INFO_MAX_BYTES);
  return std::string(reinterpret_cast<const char *>(buf), static_cast<size_t>(end - buf));
}

std::string reference(const flow_record &r, const timeval &tv, uint32_t drops) {
  SensorProto::FlowInfo fi;
  build_flow_info(&fi, r, tv);
  if (drops != 0) fi.set_pkt_drop_count(drops);
  std::string out;
  EXPECT_TRUE(fi.SerializeToString(&out));
  return out;
}

// Each test changes the global flowlet tracking switch; the fixture saves it and puts it back.
class FlowInfoEncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_output = 0;
    saved_ = sensor_conf.enable_data_flowlet_track;
  }
  void TearDown() override { sensor_conf.enable_data_flowlet_track = saved_; }
  uint32_t saved_ = 0;
};

TEST_F(FlowInfoEncodingTest, RandomRecordsEncodeAsTheRuntimeSerializes) {
  // A fixed seed makes the sequence of records repeatable, so the reported record index identifies
  // a failing case.
  std::mt19937_64 rng(20261214);
  flow_record r;
  flow_record_cold cold;
  uint32_t arrivals[ICMP_ARRIVAL_ENTRIES];
  // Each iteration also draws the flowlet switch, the export time and, in a quarter of the cases,
  // a nonzero drop count.
  for (int i = 0; i < 20000; i++) {
    random_record(rng, &r, &cold, arrivals);
    sensor_conf.enable_data_flowlet_track = static_cast<uint32_t>(rng() % 2);
    timeval tv{static_cast<time_t>(1700000000 + rng() % 200), static_cast<suseconds_t>(rng() % 1000000)};
    uint32_t drops = rng() % 4 == 0 ? static_cast<uint32_t>(wide(rng)) : 0;
    std::string want = reference(r, tv, drops);
    // The first mismatch stops the loop, so one bad record does not flood the output.
    ASSERT_EQ(encoded(r, tv, drops), want) << "record " << i;
  }
}

// Every optional part present and every number at its longest: the bound of the export area holds.
TEST_F(FlowInfoEncodingTest, LongestRecordFitsTheBound) {
  sensor_conf.enable_data_flowlet_track = 1;
  uint32_t arrivals[ICMP_ARRIVAL_ENTRIES];
  for (uint32_t &a : arrivals) a = UINT32_MAX;
  // TCP info and ICMP entries exclude each other, so the longest record is built once for each
  // protocol.
  for (uint8_t proto : {static_cast<uint8_t>(IPPROTO_TCP), static_cast<uint8_t>(IPPROTO_ICMPV6)}) {
    flow_record r;
    flow_record_cold cold;
    // Filling with 0xff puts every count and flag at its maximum. The lines after it set the
    // fields that need particular values: the DHCPv6 key for the longest addresses plus DHCP info,
    // the IPv6 ethertype for IP info, and flowlet_continued 0 so the flowlet start is written.
    memset(static_cast<void *>(&r), 0xff, sizeof(r));
    memset(static_cast<void *>(&cold), 0xff, sizeof(cold));
    r.cold = &cold;
    r.key.key_type = KEY_TYPE_DHCPV6;
    r.key.proto = proto;
    r.key.eth_type = 0x86DD;
    r.client_endpoint = SRC_IS_CLIENT;
    r.pid = -1;
    cold.flowlet_continued = 0;
    // first_seen at zero makes the flowlet offsets as large as they can be. last_seen is kept
    // below INT64_MAX in microseconds so its conversion stays in range.
    r.first_seen_tv = timeval{0, 0};
    r.last_seen_tv = timeval{INT64_MAX / 1000000 - 1, 999999};
    r.flow_start_time = UINT64_MAX;
    // max_burst_tv far before tv gives a large burst index.
    r.max_burst_tv = timeval{INT32_MIN, 0};
    cold.pkt_arrival_time = arrivals;
    timeval tv{INT32_MAX, 0};
    // Besides matching the runtime, encoded checks that the length stays within
    // FLOW_INFO_MAX_BYTES.
    EXPECT_EQ(encoded(r, tv, UINT32_MAX), reference(r, tv, UINT32_MAX));
  }
}

}  // namespace
