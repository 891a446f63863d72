// Packet parsing into flows: one captured frame becomes a flow key, its record is found or created,
// and the packet is folded into it. Called with flow_table_mutex held.
#pragma once
#include <pcap/pcap.h>

#include <cstdint>

#include "sensor/common/flow_table.h"

// Link-layer attributes of a live packet; all zero for frames from a capture file.
struct pcap_pkthdr_qz {
  uint16_t sll_pkttype;  // the kernel's packet type plus one, 0 unknown (5: outgoing)
  uint16_t sll_hatype;
  int sll_ifindex;
};

// The capture header followed by the link-layer attributes.
struct pcap_pkthdr_ext {
  struct pcap_pkthdr hdr;
  struct pcap_pkthdr_qz qz;
};

enum enum_pkt_disposition : uint32_t {
  NO_POLICY = 0,
  DENY_POLICY = 2,
};

struct flow_attribute {
  uint32_t policy;  // enum_pkt_disposition value
  uint32_t iface_id;
};

// IPv6 extension-header walk table.
enum ipv6_ext_hdr_type : uint8_t { EXT_HDR = 0, FRAG_HDR = 1, TERMINAL_HDR = 2, OVERLAY_HDR = 3, UNKNOWN_HDR = 4 };
enum ipv6_hdr_len_format : uint8_t { NONE = 0, HDR_LEN = 1, FIXED_LEN_HDR = 2, HDR_LEN_IN_4_OCTS = 3 };
struct ipv6_ext_hdr_to_next_hdr_info {
  ipv6_ext_hdr_type ext_type;
  uint8_t next_hdr_field_offset;
  ipv6_hdr_len_format hdr_len_format;
  uint8_t hdr_len_field_offset;  // the length itself for a fixed-length header
};
extern const ipv6_ext_hdr_to_next_hdr_info (&ipv6_ext_hdr_action_table)[256];

// Process lookups made in the current export interval; reset by each export scan.
extern uint32_t pid_lookup_counter;

// 0 when the packet was counted in a flow, -1 otherwise.
int process_pkt_into_flows(const uint8_t *eth, const pcap_pkthdr_ext *pcap_hdr, const flow_attribute *attr)
    QRV_REQUIRES(flow_table_mutex);
// Moves *eth to the inner Ethernet header and reduces both lengths; 0 or -1.
int parse_erspan(const uint8_t **eth, uint32_t *capture_size, uint32_t *wire_size);
// Disposition of a dropped bare IP packet: marks its flow; 0 or -1.
int process_pkt_disposition(const uint8_t *ip, const struct pcap_pkthdr *pcap_hdr, const flow_attribute *attr)
    QRV_REQUIRES(flow_table_mutex);

// Working values of one IP packet.
struct ip_ctx {
  const uint8_t *ip;       // IP header
  uint32_t ip_caplen;      // captured bytes from the IP header on
  uint32_t ip_wirelen;     // wire bytes from the IP header on
  uint32_t frame_wirelen;  // wire bytes of the frame without ERSPAN headers and VLAN tags
  uint32_t vlan_bytes;     // of the VLAN tags (set by parse_frame_ahead)
  uint32_t offset;         // IP header length with IPv6 extension headers
  uint32_t total_len;      // IP total length
  uint32_t avail;          // min(ip_caplen, total_len)
  uint32_t l4_hdr_len;
  uint16_t payload_len;
  uint16_t packet_id;    // network order
  uint16_t frag_offset;  // 8-byte units
  uint8_t ttl;
  uint8_t frag_res;
  bool is_v6;
  bool short_pkt;
  bool more_frags;
  bool has_frag_hdr;
  bool dont_frag;
  bool reserved_bit;
  bool ext_walked;
  flow_key key;
};

// A frame parsed ahead of its turn, so that its flow can be fetched early and it is parsed once:
// plain or VLAN-tagged Ethernet, IPv4 (not a later fragment) or IPv6 without extension headers,
// TCP, UDP (not DHCP) or ICMP, with headers that the packet path would neither log nor count.
// Touches neither the table nor a counter; -1 for any other frame, which process_pkt_into_flows
// takes as usual. *out points into the frame.
int parse_frame_ahead(const uint8_t *eth, uint32_t caplen, uint32_t iface_id, ip_ctx *out);
// The rest of process_pkt_into_flows for such a frame, with its key's hash and tag; attr names the
// interface the frame was parsed for.
int process_parsed_frame(ip_ctx *parsed, const pcap_pkthdr_ext *pcap_hdr, const flow_attribute *attr, uint32_t hash,
                         uint32_t tag) QRV_REQUIRES(flow_table_mutex);

// The packet path's process lookup: a flow without a pid borrows the pid of its other direction,
// else asks the socket lookups (pid_lookup.h); counted against max_pid_lookup_per_interval.
void get_pid_for_flow(flow_record *rec) QRV_REQUIRES(flow_table_mutex);

// Seeds the calling thread's sampling generator (each thread has its own).
void seed_packet_random(uint32_t seed);

// Debug dumps of a key and a record.
void dump_flow_key(const flow_key *key);
void print_flow_record(const flow_record *rec);
