/*
 * Turns each captured frame into a flow key and folds the packet into that flow's record.
 * process_pkt_into_flows optionally strips ERSPAN, walks the Ethernet header and VLAN tags, and
 * reads the IPv4 or IPv6 header into a zeroed ip_ctx, sending ARP and RARP down their own path.
 * process_ip_packet then fills in the ports and DHCP keys and finds or inserts the record, and
 * fold_ip_packet updates its flags, counters, sample and transport fields before finish_packet
 * does the common tail. parse_frame_ahead and process_parsed_frame split the same path so that a
 * frame can be parsed without touching the table and folded later with a precomputed hash. The
 * pkt_stat counters, the flow table and a per-thread sampling state are shared, and the
 * table-touching steps require flow_table_mutex.
 */
#include "sensor/common/packet_parse.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/byte_cursor.h"
#include "sensor/common/cpulimit.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/common/tcp_stats.h"

uint32_t pid_lookup_counter;

namespace {

// Untagged Ethernet header: the EtherType is read at offset 12. These 14 bytes are also added to
// each IP total length when counting bytes.
constexpr uint32_t kEthHdrLen = 14;
// IP protocol numbers as they appear in the IPv4 protocol field and at the end of the IPv6
// next-header chain.
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmpv6 = 58;

// Per-thread sampling generator: no lock on the packet path.
thread_local uint64_t t_random_state;

// Seeds itself lazily on a thread's first call, unless seed_packet_random already set the state.
// The seed mixes monotonic nanoseconds, the thread id and the address of the thread-local state.
// It then advances one xorshift64* step.
int packet_random(void) {
  if (t_random_state == 0) {
    struct timespec ts;
    clock_gettime_impl(CLOCK_MONOTONIC, &ts);
    t_random_state = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(gettid_impl()) ^
                     reinterpret_cast<uintptr_t>(&t_random_state) ^ 0x9E3779B97F4A7C15ull;
    // A zero state would stay zero through every shift-xor step, so every later draw would be 0.
    if (t_random_state == 0) t_random_state = 1;
  }
  // xorshift64*
  t_random_state ^= t_random_state >> 12;
  t_random_state ^= t_random_state << 25;
  t_random_state ^= t_random_state >> 27;
  // Keeping the top 31 bits makes the result never negative, which fold_ip_packet relies on when
  // it compares draws against the record's highest draw.
  return static_cast<int>((t_random_state * 0x2545F4914F6CDD1Dull) >> 33);  // 0 .. 2^31 - 1
}


// True for the first fragment (MF set), middle fragments and the last one (offset nonzero). For
// IPv6 these fields mean something only when a fragment header was seen, which is why
// fold_ip_packet checks has_frag_hdr first.
bool is_fragment(const ip_ctx &c) { return c.more_frags || c.frag_offset != 0; }

// IPv4 header into the key; 0, or -1 for a header that is missing or lies about its length.
// Outcomes of the IP header readers, which count and log nothing: the parse and the read-ahead
// hash share them.
enum ip_header_result { IP_HEADER_OK = 0, IP_HEADER_SHORT, IP_HEADER_BAD };

ip_header_result read_ipv4_header(ip_ctx &c) {
  byte_cursor ip = make_cursor(c.ip, c.ip_caplen);
  // Only captures longer than the 20-byte minimum header are read; anything else counts as short.
  if (c.ip_caplen <= 20) return IP_HEADER_SHORT;
  // IHL is given in 32-bit words. For example, a low nibble of 5 gives 20 bytes and 0xF gives 60.
  uint32_t ihl = (cursor_u8(&ip, 0) & 0x0f) * 4u;
  uint32_t total = cursor_u16(&ip, 2);
  c.key.proto = cursor_u8(&ip, 9);
  // A zero total length on TCP under the platform quirk is replaced by the wire length from the IP
  // header on. Without a wire length (the read-ahead passes 0), total stays 0, and the check below
  // then rejects it.
  if (total == 0 && c.key.proto == kProtoTcp && is_platform_tso_quirk() && c.ip_wirelen > 0) {
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_INFO)) {
      pr_info("IP Total length set to 0 (capture_size %d, wire_size %d), presumed to be because TSO was enabled.\n",
              static_cast<int>(c.ip_caplen), static_cast<int>(c.ip_wirelen));
    }
    total = c.ip_wirelen;
  }
  // A header length below 20, beyond the captured bytes, or larger than the total length counts as
  // bad. In these cases the key is left with only its protocol set.
  if (ihl < 20 || ihl > c.ip_caplen || total < ihl) return IP_HEADER_BAD;
  c.key.key_type = KEY_TYPE_IPV4;
  cursor_copy(&ip, 12, &c.key.ipv4.src_ip, 4);
  cursor_copy(&ip, 16, &c.key.ipv4.dst_ip, 4);
  uint16_t frag = cursor_u16(&ip, 6);
  // The top three bits are flags and the low 13 bits are the fragment offset in 8-byte units. For
  // example, 0x2001 sets more_frags with offset 1, which is byte 8.
  c.reserved_bit = (frag & 0x8000) != 0;
  c.dont_frag = (frag & 0x4000) != 0;
  c.more_frags = (frag & 0x2000) != 0;
  c.frag_offset = frag & 0x1fff;
  c.ttl = cursor_u8(&ip, 8);
  // Copied raw, so packet_id stays in network byte order.
  cursor_copy(&ip, 4, &c.packet_id, 2);
  c.offset = ihl;
  c.total_len = total;
  // A later fragment carries no transport header, so it is marked short. It then skips port
  // extraction and transport parsing, and it gets timeout 1.
  c.short_pkt = c.frag_offset != 0;
  return IP_HEADER_OK;
}

// Both short and bad headers are counted in ipv4_invalid_hdr, but only short ones are logged,
// rate-limited.
int parse_ipv4_header(ip_ctx &c) QRV_REQUIRES(flow_table_mutex) {
  ip_header_result r = read_ipv4_header(c);
  if (r == IP_HEADER_OK) return 0;
  if (r == IP_HEADER_SHORT) {
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_ERR)) pr_err("IPv4 packet without valid IP header\n");
  }
  pkt_stat.ipv4_invalid_hdr++;
  return -1;
}

// Walks the IPv6 extension headers from offset 40; leaves the final next header in the key's proto.
void get_frag_flags_and_l4_offset_for_ipv6(ip_ctx &c, uint8_t next_header) {
  byte_cursor ip = make_cursor(c.ip, c.ip_caplen);
  uint32_t limit = c.ip_caplen;
  uint32_t offset = 40;
  bool walked = false;
  bool starved = false;
  // Each step looks up the current next-header value in the table. Terminal, overlay and unknown
  // headers end the walk. Otherwise the header's length and its next-header byte are read and
  // offset advances. For example, HDR_LEN with field 1 gives (1+1)*8 = 16 bytes, and
  // HDR_LEN_IN_4_OCTS with field 4 gives 4*4+8 = 24 bytes.
  for (;;) {
    const ipv6_ext_hdr_to_next_hdr_info &info = ipv6_ext_hdr_action_table[next_header];
    if (info.ext_type == TERMINAL_HDR || info.ext_type == OVERLAY_HDR || info.ext_type == UNKNOWN_HDR) break;
    // The fragment fields are read only when all 8 bytes of the fragment header were captured. The
    // 16-bit word at +2 holds the offset in its top 13 bits, then 2 reserved bits, then the M
    // flag. For example, 0x0009 gives offset 1 with more_frags set.
    if (info.ext_type == FRAG_HDR && offset + 8 <= limit) {
      uint16_t word = cursor_u16(&ip, offset + 2);
      c.has_frag_hdr = true;
      c.frag_offset = word >> 3;
      c.frag_res = (word >> 1) & 0x3;
      c.more_frags = (word & 1) != 0;
      uint32_t id = cursor_u32(&ip, offset + 4);
      // Only the low 16 bits of the 32-bit identification are kept, converted to network order to
      // match the IPv4 packet_id.
      c.packet_id = htons(static_cast<uint16_t>(id & 0xffff));
    }
    // If the next-header byte lies beyond the capture, the walk stops early. It still marks the
    // packet as having walked extension headers.
    if (offset + info.next_hdr_field_offset >= limit) {
      starved = true;
      break;
    }
    uint32_t len;
    if (info.hdr_len_format == FIXED_LEN_HDR) {
      len = info.hdr_len_field_offset;
    } else if (info.hdr_len_format == HDR_LEN || info.hdr_len_format == HDR_LEN_IN_4_OCTS) {
      if (offset + info.hdr_len_field_offset >= limit) {
        starved = true;
        break;
      }
      uint32_t field = cursor_u8(&ip, offset + info.hdr_len_field_offset);
      len = info.hdr_len_format == HDR_LEN ? (field + 1) * 8 : field * 4 + 8;
    } else {
      // A row without a length format also ends the walk, leaving next_header as the protocol.
      break;
    }
    next_header = cursor_u8(&ip, offset + info.next_hdr_field_offset);
    offset += len;
    walked = true;
  }
  // Even when the walk stops early, offset is where the transport header would start, so it may
  // lie past ip_caplen. Later readers clamp with avail.
  c.key.proto = next_header;
  c.offset = offset;
  // Set when at least one header was consumed or the capture ran out mid-header. fold_ip_packet
  // turns it into ip_options_present, and parse_frame_ahead rejects such frames.
  c.ext_walked = walked || starved;
}

ip_header_result read_ipv6_header(ip_ctx &c) {
  byte_cursor ip = make_cursor(c.ip, c.ip_caplen);
  // The fixed IPv6 header is 40 bytes, and only longer captures are read.
  if (c.ip_caplen <= 40) return IP_HEADER_SHORT;
  c.is_v6 = true;
  c.key.key_type = KEY_TYPE_IPV6;
  cursor_copy(&ip, 8, c.key.ipv6.src_ip, 16);
  cursor_copy(&ip, 24, c.key.ipv6.dst_ip, 16);
  uint32_t payload = cursor_u16(&ip, 4);
  uint8_t next_header = cursor_u8(&ip, 6);
  // This is the same TSO quirk as for IPv4. The payload becomes the wire length less the fixed
  // header, e.g. a wire length of 1500 gives a payload of 1460.
  if (payload == 0 && next_header == kProtoTcp && is_platform_tso_quirk() && c.ip_wirelen >= 40) {
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_INFO)) {
      pr_info("IP Total length set to 0 (capture_size %d, wire_size %d), presumed to be because TSO was enabled.\n",
              static_cast<int>(c.ip_caplen), static_cast<int>(c.ip_wirelen));
    }
    payload = c.ip_wirelen - 40;
  }
  // The total includes the fixed header. For example, a payload of 1460 gives a total of 1500.
  c.total_len = payload + 40;
  c.ttl = cursor_u8(&ip, 7);
  // IPv6 has no DF flag. It is set here for every IPv6 packet, and fold_ip_packet likewise marks
  // ip_dont_frag_set for all of them.
  c.dont_frag = true;
  // Common transport protocols directly after the fixed header skip the table walk.
  if (next_header == kProtoTcp || next_header == kProtoUdp || next_header == kProtoIcmpv6) {
    c.key.proto = next_header;
    c.offset = 40;
  } else {
    get_frag_flags_and_l4_offset_for_ipv6(c, next_header);
  }
  // Only a non-first fragment lacks a transport header. has_frag_hdr is checked because
  // frag_offset stays 0 without one.
  c.short_pkt = c.has_frag_hdr && c.frag_offset != 0;
  return IP_HEADER_OK;
}

int parse_ipv6_header(ip_ctx &c) QRV_REQUIRES(flow_table_mutex) {
  // Every failure from the reader here is a short header, so each one is logged and counted.
  if (read_ipv6_header(c) == IP_HEADER_OK) return 0;
  static log_limit limit;
  if (log_limit_pass(&limit, LOG_LVL_ERR)) pr_err("IPv6 packet without valid IP header\n");
  pkt_stat.ipv6_invalid_hdr++;
  return -1;
}

// The DHCP message after the UDP header, up to what the IP packet holds.
byte_cursor dhcp_message(const ip_ctx &c) {
  byte_cursor msg = make_cursor(c.ip, c.avail);
  // The view spans avail bytes. It skips the IP header, then the 8-byte UDP header, and is left
  // empty if either skip fails.
  if (!cursor_skip(&msg, c.offset) || !cursor_skip(&msg, 8)) msg.size = msg.pos;  // nothing left
  return msg;
}

void add_dhcpv4_info_in_flow_key(ip_ctx &c) {
  byte_cursor dhcp = dhcp_message(c);
  // 44 bytes reach the end of the 16-byte client hardware address field at offset 28. hlen at byte
  // 2 is capped to that field's size.
  if (cursor_left(dhcp) < 44) return;
  uint32_t hlen = cursor_u8(&dhcp, 2);
  if (hlen > 16) hlen = 16;
  // The buffer is zeroed, so hlen 6 (a MAC) leaves the last 10 bytes as zero. The key is changed
  // only after the cursor shows that every read succeeded.
  uint8_t hw[16] = {};
  cursor_copy(&dhcp, 28, hw, hlen);
  uint32_t xid = cursor_u32(&dhcp, 4);
  if (dhcp.failed) return;
  c.key.key_type = KEY_TYPE_DHCPV4;
  memcpy(c.key.dhcp_key.cli_hw_addr, hw, hlen);
  c.key.dhcp_key.xid = xid;
}

void add_dhcpv6_info_in_flow_key(ip_ctx &c) {
  byte_cursor msg = dhcp_message(c);
  if (cursor_left(msg) < 4) return;
  // The transaction id is the low 24 bits of the first word; the top byte is the message type.
  uint32_t xid = cursor_u32(&msg, 0) & 0xffffff;
  cursor_skip(&msg, 4);
  // Options are 2-byte code, 2-byte length, then data. The walk ends at the first option whose
  // data is not all captured.
  while (cursor_left(msg) >= 4) {
    uint16_t code = cursor_u16(&msg, 0);
    uint16_t len = cursor_u16(&msg, 2);
    if (!cursor_has(msg, 4, len)) break;
    if (code == 1) {
      pr_debug("Found cli-hw-addr.\n");
      // Option code 1 supplies the address, truncated to 16 bytes. If no such option is found, the
      // key is left as an IP key.
      cursor_copy(&msg, 4, c.key.dhcp_key.cli_hw_addr, len >= 16 ? 16 : len);
      c.key.dhcp_key.xid = xid;
      c.key.key_type = KEY_TYPE_DHCPV6;
      return;
    }
    cursor_skip(&msg, 4u + len);
  }
  pr_debug("NOT found cli-hw-addr.\n");
}

// The transport header and what follows it, up to the end of the IP packet's captured bytes.
byte_cursor transport_segment(const ip_ctx &c) {
  byte_cursor seg = make_cursor(c.ip, c.avail);
  // An offset beyond avail leaves an empty segment rather than failing.
  if (!cursor_skip(&seg, c.offset)) seg.pos = seg.size;  // nothing left
  return seg;
}

// Ports (or ICMP type and code), transport header length and the DHCP keys. -1 for a TCP header
// whose data offset is below its minimum.
int add_ip_port_in_flow_key(ip_ctx &c) QRV_REQUIRES(flow_table_mutex) {
  uint8_t proto = c.key.proto;
  // With fewer than 4 bytes past the IP header, the ports stay zero. The minimum header length is
  // assumed, so fold_ip_packet's check then flags a tiny fragment. For example, avail 22 with
  // offset 20 leaves 2 bytes.
  if (c.avail < c.offset + 4) {
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_INFO)) pr_info("src/dst ports not populated due to tiny frag\n");
    if (proto == kProtoTcp) {
      c.l4_hdr_len = 20;
    } else if (proto == kProtoUdp || proto == kProtoIcmp || proto == kProtoIcmpv6) {
      c.l4_hdr_len = 8;
    }
    return 0;
  }
  byte_cursor l4 = transport_segment(c);
  switch (proto) {
    case kProtoTcp:
      c.key.src_port = cursor_u16(&l4, 0);
      c.key.dst_port = cursor_u16(&l4, 2);
      // The data offset is the high nibble of byte 12, in 32-bit words: 0x50 gives 20 and 0x80
      // gives 32. If byte 12 was not captured, 20 is assumed.
      if (cursor_has(l4, 12, 1)) {
        c.l4_hdr_len = (cursor_u8(&l4, 12) >> 4) * 4u;
        // A nibble below 5 is impossible. The packet is counted as truncated and never folded into
        // a record.
        if (c.l4_hdr_len < 20) {
          pkt_stat.truncated++;
          return -1;
        }
      } else {
        c.l4_hdr_len = 20;
      }
      break;
    case kProtoUdp:
      c.key.src_port = cursor_u16(&l4, 0);
      c.key.dst_port = cursor_u16(&l4, 2);
      c.l4_hdr_len = 8;
      // A DHCP port pair in either direction replaces the key type. For other UDP traffic, the IP
      // key is kept.
      if ((c.key.src_port == 67 && c.key.dst_port == 68) || (c.key.src_port == 68 && c.key.dst_port == 67)) {
        add_dhcpv4_info_in_flow_key(c);
      } else if ((c.key.src_port == 546 && c.key.dst_port == 547) || (c.key.src_port == 547 && c.key.dst_port == 546)) {
        add_dhcpv6_info_in_flow_key(c);
      }
      break;
    case kProtoIcmp:
    case kProtoIcmpv6:
      // ICMP type and code take the place of the ports.
      c.key.src_port = cursor_u8(&l4, 0);
      c.key.dst_port = cursor_u8(&l4, 1);
      c.l4_hdr_len = 8;
      break;
    default:
      // Other protocols have no transport header counted, so their whole IP payload counts as
      // payload.
      c.l4_hdr_len = 0;
      break;
  }
  return 0;
}

// The key dump (grouped) and the record dump differ in their texts, in both address families.
void print_addresses(const flow_key *key, bool grouped) {
  // DHCPv4 keys are printed through the IPv4 address fields.
  if (key->key_type == KEY_TYPE_IPV4 || key->key_type == KEY_TYPE_DHCPV4) {
    const uint8_t *s = reinterpret_cast<const uint8_t *>(&key->ipv4.src_ip);
    const uint8_t *d = reinterpret_cast<const uint8_t *>(&key->ipv4.dst_ip);
    if (grouped) {
      pr_debug("Flow Key:\tSRC IP: %d.%d.%d.%d\t\tDST IP:%d.%d.%d.%d\n", s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3]);
    } else {
      pr_debug("SRC IP: %d.%d.%d.%d\tDST IP:%d.%d.%d.%d\n", s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3]);
    }
    return;
  }
  char src[48];
  char dst[48];
  const uint8_t *s = reinterpret_cast<const uint8_t *>(key->ipv6.src_ip);
  const uint8_t *d = reinterpret_cast<const uint8_t *>(key->ipv6.dst_ip);
  if (grouped) {
    size_t n = 0;
    size_t m = 0;
    // Eight 4-hex-digit groups, each followed by a colon and without compression: 40 characters
    // plus the terminator fit in 48.
    for (int i = 0; i < 16; i += 2) {
      n += static_cast<size_t>(snprintf(src + n, sizeof src - n, "%02x%02x:", s[i], s[i + 1]));
      m += static_cast<size_t>(snprintf(dst + m, sizeof dst - m, "%02x%02x:", d[i], d[i + 1]));
    }
  } else {
    // This is the standard compressed text form, and 48 bytes is larger than the longest such
    // address.
    inet_ntop(AF_INET6, s, src, sizeof src);
    inet_ntop(AF_INET6, d, dst, sizeof dst);
  }
  pr_debug("SRC IP: %s\tDST IP:%s\n", src, dst);
}

void set_rcrd_policy_opts(flow_record *rec, const flow_attribute *attr) {
  // Records without a cold part get no policy counts. A deny is counted in both counters.
  if (attr->policy == NO_POLICY) return;
  flow_record_cold *cold = flow_cold_part(rec);
  if (cold == nullptr) return;
  cold->policy.policy_applied++;
  if (attr->policy == DENY_POLICY) cold->policy.deny_policy++;
}

// Packet type and the common tail of every counted packet; wirelen as the rest of the path sees
// the frame (ERSPAN headers and VLAN tags taken off).
void finish_packet(flow_record *rec, const pcap_pkthdr_ext *hdr, uint32_t wirelen, const flow_attribute *attr)
    QRV_REQUIRES(flow_table_mutex) {
  // Bytes are counted before the ERSPAN early return, so they are totalled in either mode.
  pkt_stat.total_bytes += wirelen;
  set_rcrd_policy_opts(rec, attr);
  if (sensor_conf.erspan_mode) return;
  uint16_t pkttype = hdr->qz.sll_pkttype;
  // The first packet sets the record's type. A later packet of a different type only warns, and
  // the record keeps the first type.
  if (rec->sll_pkttype == 0) {
    rec->sll_pkttype = pkttype;
  } else if (pkttype != rec->sll_pkttype) {
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_WARN)) {
      pr_warn("direction of the flow changed from %d to %d:\n", rec->sll_pkttype, pkttype);
      if (loglevel >= LOG_LVL_DEBUG) print_flow_record(rec);
    }
  }
}

void parse_udp(flow_record *rec, const ip_ctx &c, uint32_t l4_bytes) {
  // Fewer than 8 transport bytes means there is no full UDP header, so the flow gets the shortest
  // timeout.
  if (l4_bytes < 8) {
    rec->timeout = 1;
    return;
  }
  uint32_t erspan = sensor_conf.erspan_mode ? 1 : 0;
  bool dns = c.key.src_port == 53 || c.key.dst_port == 53 || c.key.src_port == 5353 || c.key.dst_port == 5353;
  // DNS flows get timeout 10 while the table holds fewer than 32000 flows, or 128000 in ERSPAN
  // mode (32000 + 96000). Otherwise they get the configured timeout.
  if (dns && total_number_flows < 32000 + 96000 * erspan) {
    rec->timeout = 10;
  } else {
    rec->timeout = get_timeout();
  }
}

// The arrival offset of the interval's first ICMP packets.
void record_icmp_arrival(flow_record *rec, const struct timeval *tv) {
  flow_record_cold *cold = flow_cold_part(rec);
  if (cold == nullptr) return;
  // The array is allocated on first use with ICMP_ARRIVAL_ENTRIES zeroed slots. If the allocation
  // fails, the arrival is not recorded.
  if (cold->pkt_arrival_time == nullptr) {
    cold->pkt_arrival_time = static_cast<uint32_t *>(calloc(ICMP_ARRIVAL_ENTRIES, sizeof(uint32_t)));
    if (cold->pkt_arrival_time == nullptr) return;
  }
  // tx_pkts was already incremented by fold_ip_packet, so packet n goes to slot n-1. The third
  // packet's offset in microseconds since first_seen_tv lands in slot 2, and packets past the last
  // slot are not stored.
  if (rec->tx_pkts >= 1 && rec->tx_pkts <= ICMP_ARRIVAL_ENTRIES) {
    cold->pkt_arrival_time[rec->tx_pkts - 1] = static_cast<uint32_t>(timeval_usec(tv) - timeval_usec(&rec->first_seen_tv));
  }
}

void set_rcrd_l4_opts(flow_record *rec, const ip_ctx &c, const struct timeval *tv) QRV_REQUIRES(flow_table_mutex) {
  // Counts the bytes from the transport header to the end of the usable IP bytes, or 0 when the
  // header offset is beyond them.
  uint32_t l4_bytes = c.avail > c.offset ? c.avail - c.offset : 0;
  switch (c.key.proto) {
    case kProtoUdp:
      parse_udp(rec, c, l4_bytes);
      break;
    case kProtoIcmp:
    case kProtoIcmpv6:
      record_icmp_arrival(rec, tv);
      break;
    case kProtoTcp:
      // l4_hdr_len and payload_len were filled in by add_ip_port_in_flow_key and fold_ip_packet
      // before this call.
      parse_tcp(rec, transport_segment(c), c.l4_hdr_len, c.payload_len, tv);
      break;
    default:
      break;
  }
}

// The packet folded into its record (created: just now): flags, counters, transport fields.
int fold_ip_packet(ip_ctx &c, flow_record *rec, int created, const pcap_pkthdr_ext *hdr,
                   const flow_attribute *attr) QRV_REQUIRES(flow_table_mutex) {
  const struct timeval *tv = &hdr->hdr.ts;
  // Changes are detected only against an existing record's values from the previous packet. A new
  // record has nothing to compare with.
  if (!created) {
    if (c.ttl != rec->last_cached_ttl) rec->ttl_changed = 1;
    if (!c.is_v6 && (c.dont_frag ? 1 : 0) != rec->ip_dont_frag_set) rec->ip_dont_frag_change = 1;
  }

  // IP flags.
  if (static_cast<int64_t>(c.ip_wirelen) < static_cast<int64_t>(c.total_len)) rec->ip_len_err = 1;
  // The check covers captured bytes that do not hold the IP and transport headers, e.g. avail 40
  // with offset 20 and a 32-byte TCP header. It is done in 64 bits so the sum cannot wrap. Marking
  // the packet short skips transport parsing.
  if (static_cast<uint64_t>(c.avail) < static_cast<uint64_t>(c.offset) + c.l4_hdr_len) {
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_INFO)) {
      pr_info("Tiny fragment detected! pkt_size: %u, offset:%d, l4_hdr_len:%d, IP total len:%d\n", c.ip_caplen,
              static_cast<int>(c.offset), static_cast<int>(c.l4_hdr_len), static_cast<int>(c.total_len));
    }
    rec->tiny_frag_seen = 1;
    c.short_pkt = true;
  }
  // An IPv6 packet counts as a fragment only when it carried a fragment header.
  bool fragment = c.is_v6 ? (c.has_frag_hdr && is_fragment(c)) : is_fragment(c);
  if (fragment) {
    rec->fragment_seen = 1;
    pkt_stat.total_ip_frags++;
    // This flags fragments whose end would pass the maximum IP length. For example, offset 8189
    // (65512 bytes) plus a total length of 100 exceeds 65535.
    if (c.total_len + static_cast<uint32_t>(c.frag_offset) * 8 > 65535) rec->ip_ping_of_death = 1;
    // A TCP fragment at offset 1 (byte 8) starts inside the TCP header.
    if (c.frag_offset == 1 && c.key.proto == kProtoTcp) {
      static log_limit limit;
      if (log_limit_pass(&limit, LOG_LVL_INFO)) {
        pr_info("Tiny fragment detected! Length_in_pkt: %d\n", static_cast<int>(c.total_len));
      }
      rec->tiny_frag_seen = 1;
    }
  }
  if (!c.is_v6) {
    // An IPv4 header longer than 20 bytes carries options.
    if (c.offset > 20) rec->ip_options_present = 1;
    if (c.reserved_bit) rec->ip_res_not_zero = 1;
    if (c.dont_frag) rec->ip_dont_frag_set = 1;
  } else {
    if (c.ext_walked) rec->ip_options_present = 1;
    if (c.frag_res != 0) rec->ip_res_not_zero = 1;
    rec->ip_dont_frag_set = 1;
  }

  // Record update.
  uint32_t headers = c.offset + c.l4_hdr_len;
  // The payload is the IP total length minus the IP and transport headers, or 0 if the headers
  // exceed it. For example, 1500 - (20 + 32) = 1448.
  c.payload_len = static_cast<uint16_t>(c.total_len > headers ? c.total_len - headers : 0);
  // The packet replaces the record's sample only when its draw beats the highest draw stored so
  // far. The sample keeps its payload length and IP id.
  int r = packet_random();
  if (r > rec->highest_random_number_in_interval) {
    rec->highest_random_number_in_interval = r;
    // Only the low 14 bits are kept, so 17000 is stored as 616.
    rec->random_packet_length = c.payload_len & 0x3fff;
    rec->ip_packet_id = c.packet_id;
  }
  categorize_into_bins(&rec->packet_length_bins, &packet_length_bin, c.payload_len);
  // A record that is not active starts its first-seen time here and is counted in
  // num_active_flows.
  if (!rec->active) {
    rec->first_seen_tv = *tv;
    num_active_flows++;
    rec->active = 1;
  }
  rec->tx_pkts++;
  // Bytes are counted as the IP total length plus 14 Ethernet bytes, whatever the VLAN tags or
  // capture length. For example, a total length of 1500 counts as 1514.
  calculate_flowlets_burst(rec, tv, c.total_len + kEthHdrLen);
  rec->txBytes += c.total_len + kEthHdrLen;
  rec->last_seen_tv = *tv;
  rec->last_cached_ttl = c.ttl;
  // The default timeout is 5, short packets get 1, and transport parsing may set another value
  // afterwards.
  rec->timeout = 5;
  if (c.short_pkt) {
    rec->timeout = 1;
  } else {
    set_rcrd_l4_opts(rec, c, tv);
  }
  if (c.is_v6) {
    pkt_stat.ipv6++;
  } else {
    pkt_stat.ipv4++;
  }
  finish_packet(rec, hdr, c.frame_wirelen, attr);
  return 0;
}

// Steps shared by IPv4 and IPv6 once the IP header is read: ports, record, the fold.
int process_ip_packet(ip_ctx &c, const pcap_pkthdr_ext *hdr, const flow_attribute *attr)
    QRV_REQUIRES(flow_table_mutex) {
  // avail bounds every later read by both the capture and the IP total length.
  c.avail = c.ip_caplen < c.total_len ? c.ip_caplen : c.total_len;
  // Later fragments skip port extraction, so their key keeps zero ports from the zeroed context.
  // The only failure here is a TCP data offset below its minimum.
  if (!c.short_pkt && add_ip_port_in_flow_key(c) != 0) return -1;
  int created = 0;
  flow_record *rec = find_or_insert_flow_record(&c.key, &hdr->hdr.ts, &created);
  if (rec == nullptr) return -1;
  return fold_ip_packet(c, rec, created, hdr, attr);
}

int parse_arp_or_rarp(const uint8_t *eth, const pcap_pkthdr_ext *hdr, uint32_t caplen, uint32_t wirelen,
                      flow_key *key, const flow_attribute *attr) QRV_REQUIRES(flow_table_mutex) {
  // ARP is counted even when special flows are dropped. In that case the function returns 0
  // without touching any record.
  pkt_stat.arp++;
  if (sensor_conf.drop_special_flows) return 0;
  // 42 bytes cover 14 Ethernet bytes plus a 28-byte ARP body for Ethernet and IPv4 addresses.
  if (caplen < 42) {
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_ERR)) pr_err("ARP packet without full ARP structure\n");
    pkt_stat.bad_arp++;
    return -1;
  }
  byte_cursor arp = make_cursor(eth, caplen);
  cursor_skip(&arp, kEthHdrLen);
  uint16_t op = cursor_u16(&arp, 6);
  // The hardware type must be 1, the protocol type 0x0800, and the address lengths 6 and 4.
  bool ethernet_ipv4 = cursor_u16(&arp, 0) == 1 && cursor_u16(&arp, 2) == 0x0800 && cursor_u8(&arp, 4) == 6 &&
                       cursor_u8(&arp, 5) == 4;
  // The sender IP is at 14 and the target IP at 24 in the ARP body. They are checked only after
  // all reads, through the cursor's failed flag.
  cursor_copy(&arp, 14, &key->ipv4.src_ip, 4);
  cursor_copy(&arp, 24, &key->ipv4.dst_ip, 4);
  if (arp.failed || !ethernet_ipv4 || op > 4) {
    pkt_stat.bad_arp++;
    return -1;
  }
  static const uint8_t kArpProto[5] = {0, ARP_PROTO_REQUEST, ARP_PROTO_REPLY, ARP_PROTO_RREQUEST, ARP_PROTO_RREPLY};
  key->key_type = KEY_TYPE_IPV4;
  // The operation 0..4 indexes the table directly. Op 4, for example, selects ARP_PROTO_RREPLY,
  // and op 0 maps to protocol 0.
  key->proto = kArpProto[op];
  const struct timeval *tv = &hdr->hdr.ts;
  int created = 0;
  flow_record *rec = find_or_insert_flow_record(key, tv, &created);
  if (rec == nullptr) return -1;
  if (!rec->active) {
    rec->active = 1;
    rec->first_seen_tv = *tv;
    num_active_flows++;
  }
  calculate_flowlets_burst(rec, tv, caplen);
  rec->last_seen_tv = *tv;
  rec->tx_pkts++;
  // Bytes count the captured length, raised to at least 64.
  rec->txBytes += caplen < 64 ? 64 : caplen;
  rec->timeout = 2;
  finish_packet(rec, hdr, wirelen, attr);
  return 0;
}

}  // namespace

namespace {
// Wrapping the array lets a constexpr function build and return it by value.
struct ext_hdr_table {
  ipv6_ext_hdr_to_next_hdr_info rows[256];
};
// Every row starts terminal. Listed values become extension headers whose length field at byte 1
// is in 8-octet units; 51 counts in 4-octet units, 44 is a fixed 8 bytes, overlay values stop the
// walk, and 143..252 are unknown. Every row reads its next header at byte 0.
constexpr ext_hdr_table make_ext_hdr_table() {
  ext_hdr_table t{};
  for (auto &row : t.rows) row = {TERMINAL_HDR, 0, NONE, 0};
  const int ext[] = {0, 43, 60, 135, 139, 140};
  for (int v : ext) t.rows[v] = {EXT_HDR, 0, HDR_LEN, 1};
  t.rows[51] = {EXT_HDR, 0, HDR_LEN_IN_4_OCTS, 1};
  t.rows[44] = {FRAG_HDR, 0, FIXED_LEN_HDR, 8};
  const int overlay[] = {4, 41, 47, 97, 98, 115, 131, 133};
  for (int v : overlay) t.rows[v] = {OVERLAY_HDR, 0, NONE, 0};
  for (int v = 143; v <= 252; v++) t.rows[v] = {UNKNOWN_HDR, 0, NONE, 0};
  return t;
}
// The table is built at compile time, so it is complete before any packet is parsed.
constexpr ext_hdr_table kExtHdrTable = make_ext_hdr_table();
}  // namespace

const ipv6_ext_hdr_to_next_hdr_info (&ipv6_ext_hdr_action_table)[256] = kExtHdrTable.rows;

// A zero seed becomes 1. A zero state would make packet_random reseed itself, and it is also
// xorshift's fixed point.
void seed_packet_random(uint32_t seed) { t_random_state = seed != 0 ? seed : 1; }

int parse_erspan(const uint8_t **eth, uint32_t *capture_size, uint32_t *wire_size) {
  byte_cursor f = make_cursor(*eth, *capture_size);
  // The outer frame must be untagged Ethernet with an IPv4 header at 14 that carries protocol 47.
  if (!cursor_has(f, 0, kEthHdrLen + 20) || cursor_u16(&f, 12) != 0x0800) return -1;
  uint32_t ihl = (cursor_u8(&f, kEthHdrLen) & 0x0f) * 4u;
  if (ihl < 20 || cursor_u8(&f, kEthHdrLen + 9) != 47) return -1;
  uint32_t gre_at = kEthHdrLen + ihl;
  uint8_t flags = cursor_u8(&f, gre_at);
  uint16_t type = cursor_u16(&f, gre_at + 2);
  // Only flag bytes 0, 0x10 or 0x20 are accepted, and any set flag adds 4 bytes to the 4-byte
  // header.
  if (f.failed || (flags != 0 && flags != 0x10 && flags != 0x20)) return -1;
  uint32_t erspan_at = gre_at + (flags != 0 ? 8 : 4);
  uint32_t erspan_len = 0;
  // Type 0x6558 has no extra header. Type 0x88BE adds 8 bytes of version 1 only with flag 0x10.
  // Type 0x22EB adds version 2 with 12 bytes, or 20 when bit 0 of the word at +10 is set, and is
  // rejected when bit 15 is set.
  if (type == 0x6558) {
    erspan_len = 0;
  } else if (type == 0x88BE) {
    if (flags & 0x10) {
      if (!cursor_has(f, erspan_at, 8) || (cursor_u8(&f, erspan_at) >> 4) != 1) return -1;
      erspan_len = 8;
    }
  } else if (type == 0x22EB) {
    if (!cursor_has(f, erspan_at, 12) || (cursor_u8(&f, erspan_at) >> 4) != 2) return -1;
    uint16_t word = cursor_u16(&f, erspan_at + 10);
    if (word & 0x8000) return -1;
    erspan_len = (word & 1) ? 20 : 12;
  } else {
    return -1;
  }
  // For example, IHL 20 with flags 0x10 and type 0x88BE gives gre_at 34, erspan_at 42 and skip 50.
  // The wire length shrinks by skip, but never below 0.
  uint32_t skip = erspan_at + erspan_len;
  if (!cursor_skip(&f, skip)) return -1;
  *eth = f.data + f.pos;
  *capture_size = cursor_left(f);
  *wire_size = *wire_size > skip ? *wire_size - skip : 0;
  return 0;
}

namespace {

bool is_vlan_tag(uint16_t eth_type) {
  return eth_type == 0x8100 || eth_type == 0x88A8 || eth_type == 0x9100 || eth_type == 0x9200;
}

// The Ethernet header and its VLAN tags, shared by the parse and the read-ahead hash: the EtherType
// after the tags, with the frame start and both lengths moved past them (by 4 per tag, so that the
// EtherType stays at offset 12). -1 when the headers do not fit in the captured bytes.
int walk_ethernet(const uint8_t **eth, uint32_t *caplen, uint32_t *wirelen, uint16_t *eth_type) {
  // Each tag needs 4 + 14 bytes from the current start. Skipping 4 bytes puts the inner EtherType
  // at offset 12 again, so one tag moves the start by 4 and reduces both lengths by 4. The wire
  // length is reduced but never below 0.
  byte_cursor f = make_cursor(*eth, *caplen);
  if (!cursor_has(f, 0, kEthHdrLen)) return -1;
  uint16_t type = cursor_u16(&f, 12);
  uint32_t wire = *wirelen;
  while (is_vlan_tag(type)) {
    if (!cursor_has(f, 4, kEthHdrLen)) return -1;
    cursor_skip(&f, 4);
    wire = wire > 4 ? wire - 4 : 0;
    type = cursor_u16(&f, 12);
  }
  *eth = f.data + f.pos;
  *caplen = cursor_left(f);
  *wirelen = wire;
  *eth_type = type;
  return 0;
}

}  // namespace

int process_pkt_into_flows(const uint8_t *eth, const pcap_pkthdr_ext *pcap_hdr, const flow_attribute *attr) {
  uint32_t caplen = pcap_hdr->hdr.caplen;
  uint32_t wirelen = pcap_hdr->hdr.len;
  // The attributes are copied so that ERSPAN mode can zero the interface without touching the
  // caller's structure.
  flow_attribute attrs = *attr;
  if (sensor_conf.erspan_mode) {
    if (parse_erspan(&eth, &caplen, &wirelen) != 0) {
      pkt_stat.bad_erspan++;
      return -1;
    }
    attrs.iface_id = 0;
  }
  uint16_t eth_type = 0;
  if (walk_ethernet(&eth, &caplen, &wirelen, &eth_type) != 0) {
    pkt_stat.truncated++;
    return -1;
  }
  ip_ctx c;
  // Zeroing makes unset ports, flags and fragment fields 0 in the key and context.
  memset(&c, 0, sizeof c);
  c.key.eth_type = eth_type;
  c.key.iface_id = attrs.iface_id;
  c.ip = eth + kEthHdrLen;
  // walk_ethernet guarantees at least 14 captured bytes, so this subtraction cannot wrap.
  c.ip_caplen = caplen - kEthHdrLen;
  c.ip_wirelen = wirelen > kEthHdrLen ? wirelen - kEthHdrLen : 0;
  c.frame_wirelen = wirelen;
  switch (eth_type) {
    case 0x0800:
      if (parse_ipv4_header(c) != 0) return -1;
      break;
    case 0x86DD:
      if (parse_ipv6_header(c) != 0) return -1;
      break;
    case 0x0806:
    case 0x8035:
      // The ARP path gets the frame after the tags and the zeroed key, already holding the
      // EtherType and interface.
      return parse_arp_or_rarp(eth, pcap_hdr, caplen, wirelen, &c.key, &attrs);
    default:
      // Any other EtherType is counted in eth and not folded.
      pkt_stat.eth++;
      return -1;
  }
  return process_ip_packet(c, pcap_hdr, &attrs);
}

int parse_frame_ahead(const uint8_t *eth, uint32_t caplen, uint32_t iface_id, ip_ctx *out) {
  const uint8_t *frame = eth;
  uint16_t eth_type = 0;
  uint32_t wirelen = 0;  // not known here: the length fixes that need it do not apply
  // ERSPAN frames are never parsed ahead and always take process_pkt_into_flows.
  if (sensor_conf.erspan_mode || walk_ethernet(&eth, &caplen, &wirelen, &eth_type) != 0) return -1;
  ip_ctx c;
  memset(&c, 0, sizeof c);
  c.key.eth_type = eth_type;
  c.key.iface_id = iface_id;
  c.ip = eth + kEthHdrLen;
  c.ip_caplen = caplen - kEthHdrLen;
  // Records how far walk_ethernet moved the start. process_parsed_frame uses it to reduce the wire
  // length, which is unknown here.
  c.vlan_bytes = static_cast<uint32_t>(eth - frame);
  if (eth_type == 0x0800) {
    // Non-first fragments are rejected, while a first fragment with MF set is accepted. A zero
    // IPv4 total length fails here, because the wire length that would replace it is 0.
    if (read_ipv4_header(c) != IP_HEADER_OK || c.frag_offset != 0) return -1;
  } else if (eth_type == 0x86DD) {
    // Any extension header, or a fragment header, sends the frame to the usual path.
    if (read_ipv6_header(c) != IP_HEADER_OK || c.ext_walked || c.has_frag_hdr) return -1;
  } else {
    return -1;
  }
  // From here on as add_ip_port_in_flow_key would go, for the frames it neither logs nor counts.
  // (An IPv6 payload length of 0, which the wire length may stand in for, leaves no port bytes.)
  c.avail = c.ip_caplen < c.total_len ? c.ip_caplen : c.total_len;
  // The cursor is built first, but no read is made until the length check below passes.
  byte_cursor l4 = transport_segment(c);
  // Frames too short for ports are rejected, because the usual path logs them.
  if (c.avail < c.offset + 4) return -1;
  flow_key &key = c.key;
  switch (key.proto) {
    case kProtoTcp:
      key.src_port = cursor_u16(&l4, 0);
      key.dst_port = cursor_u16(&l4, 2);
      c.l4_hdr_len = cursor_has(l4, 12, 1) ? (cursor_u8(&l4, 12) >> 4) * 4u : 20;
      if (c.l4_hdr_len < 20) return -1;  // counted as truncated by the parse proper
      break;
    case kProtoUdp:
      key.src_port = cursor_u16(&l4, 0);
      key.dst_port = cursor_u16(&l4, 2);
      // Only source ports are checked. Every DHCP port pair the usual path recognises has its
      // source among these, so no DHCP key is missed.
      if (key.src_port == 67 || key.src_port == 68 || key.src_port == 546 || key.src_port == 547) {
        return -1;  // may become a DHCP key
      }
      c.l4_hdr_len = 8;
      break;
    case kProtoIcmp:
      // Protocol 1 is accepted only in an IPv4 key.
      if (key.key_type != KEY_TYPE_IPV4) return -1;
      key.src_port = cursor_u8(&l4, 0);
      key.dst_port = cursor_u8(&l4, 1);
      c.l4_hdr_len = 8;
      break;
    case kProtoIcmpv6:
      key.src_port = cursor_u8(&l4, 0);
      key.dst_port = cursor_u8(&l4, 1);
      c.l4_hdr_len = 8;
      break;
    default:
      return -1;
  }
  *out = c;
  return 0;
}

int process_parsed_frame(ip_ctx *c, const pcap_pkthdr_ext *hdr, const flow_attribute *attr, uint32_t hash,
                         uint32_t tag) {
  // The wire length less the VLAN tags, as walk_ethernet takes them off one by one.
  uint32_t wire = hdr->hdr.len > c->vlan_bytes ? hdr->hdr.len - c->vlan_bytes : 0;
  // Recomputed as process_pkt_into_flows would. For example, a length of 1522 with one tag gives a
  // frame of 1518 and an IP wire length of 1504.
  c->ip_wirelen = wire > kEthHdrLen ? wire - kEthHdrLen : 0;
  c->frame_wirelen = wire;
  int created = 0;
  // The caller supplies the hash and tag for the key, so the lookup does not hash the key again.
  flow_record *rec = find_or_insert_hashed(&c->key, hash, tag, &hdr->hdr.ts, &created);
  if (rec == nullptr) return -1;
  return fold_ip_packet(*c, rec, created, hdr, attr);
}

int process_pkt_disposition(const uint8_t *ip, const struct pcap_pkthdr *pcap_hdr, const flow_attribute *attr) {
  // The IP version is read from the high nibble of the first byte, so at least one byte is needed.
  if (pcap_hdr->caplen < 1) return -1;
  ip_ctx c;
  memset(&c, 0, sizeof c);
  c.ip = ip;
  c.ip_caplen = pcap_hdr->caplen;
  c.ip_wirelen = pcap_hdr->len;
  c.key.iface_id = attr->iface_id;
  const char *where;
  int version = ip[0] >> 4;
  if (version == 4) {
    where = "parse_ipv4_disposition";
    c.key.eth_type = 0x0800;
    // Non-first fragments are rejected, because they have no ports to key on.
    if (parse_ipv4_header(c) != 0 || c.frag_offset != 0) return -1;
  } else if (version == 6) {
    where = "parse_ipv6_disposition";
    c.key.eth_type = 0x86DD;
    if (parse_ipv6_header(c) != 0 || (c.has_frag_hdr && c.frag_offset != 0)) return -1;
  } else {
    return -1;
  }
  uint8_t proto = c.key.proto;
  // Other protocols are rejected with a rate-limited warning that names the parser.
  if (proto != kProtoTcp && proto != kProtoUdp && proto != kProtoIcmp && proto != kProtoIcmpv6) {
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_WARN)) pr_warn("%s: invalid l4 header\n", where);
    return -1;
  }
  c.avail = c.ip_caplen < c.total_len ? c.ip_caplen : c.total_len;
  if (add_ip_port_in_flow_key(c) != 0) return -1;
  int created = 0;
  flow_record *rec = find_or_insert_flow_record(&c.key, &pcap_hdr->ts, &created);
  if (rec == nullptr) return -1;
  // A newly activated record gets timeout 1 but no packet, byte or first-seen update. Only the
  // policy counts change.
  if (!rec->active) {
    rec->active = 1;
    rec->timeout = 1;
    num_active_flows++;
  }
  set_rcrd_policy_opts(rec, attr);
  return 0;
}

void dump_flow_key(const flow_key *key) {
  print_addresses(key, true);
  pr_debug("KEY_TYPE:%s\t\tPROTO:%s\t\tSRC PORT:%d\t\tDST PORT:%d\t\t\n", get_key_type(key->key_type),
           get_ip_proto(key->proto), key->src_port, key->dst_port);
  if (key->key_type == KEY_TYPE_DHCPV4 || key->key_type == KEY_TYPE_DHCPV6) {
    char text[200];
    size_t n = static_cast<size_t>(snprintf(text, sizeof text, "Client hw addr: "));
    // Sixteen "0x%x " entries of at most 5 characters each fit in 200 bytes after the prefix.
    for (int i = 0; i < 16; i++) n += static_cast<size_t>(snprintf(text + n, sizeof text - n, "0x%x ", key->dhcp_key.cli_hw_addr[i]));
    pr_debug("%s\t\txid: 0x%x.\n", text, key->dhcp_key.xid);
  }
}

void print_flow_record(const flow_record *rec) {
  const flow_key *key = &rec->key;
  print_addresses(key, false);
  // Packet type 5 is shown as TX, any other nonzero type as RX.
  const char *dir = rec->sll_pkttype == 0 ? "N/A" : (rec->sll_pkttype == 5 ? "TX" : "RX");
  pr_debug("\tKEY TYPE:%s\tPROTO:%s\tSRC PORT:%d\t\tDST PORT:%d\tDir:%s\tPkts:%d\tBytes:%d\tTCP Tx Flags:0x%x\thash:%u\n",
           get_key_type(key->key_type), get_ip_proto(key->proto), key->src_port, key->dst_port, dir,
           static_cast<int>(rec->tx_pkts), static_cast<int>(rec->txBytes), rec->tcp_tx_stats.accumulated_tcp_flags,
           ordered_flow_key_hash(key) & (flow_records_size - 1));
  const flow_record_cold *cold = flow_cold_view(rec);
  pr_debug("\tpid:%d\tRTT:%u/%u\ttcp_retrans:%u\ttcp_cwnd_bytes:%u\ttcp_mss_bytes:%u\n", static_cast<int>(rec->pid),
           cold->ss.tcp_rtt_usec, cold->ss.tcp_rttvar_usec, cold->ss.tcp_pkts_retransmitted, cold->ss.tcp_cwnd_bytes,
           cold->ss.tcp_mss_bytes);
  // The first SYN time is shown as 0 once the handshake has been timed.
  pr_debug("\tis_zero_window:%d\thandshake_usec:%llu\tfirst_syn_seen_time:%llu\tsyn_only_count:%u\tclient_endpoint:%d\tignored_export:%d\n",
           cold->ss.is_zero_window, static_cast<unsigned long long>(flow_handshake_usec(rec)),
           static_cast<unsigned long long>(rec->handshake_timed ? 0 : rec->first_syn_seen_time), rec->tcp_syn_only_count,
           static_cast<int>(rec->client_endpoint), static_cast<int>(rec->ignored_export));
}
