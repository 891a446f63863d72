// The flow table: one chained hash table of flow records keyed by flow_key. One record describes one
// direction of one flow on one interface; both directions hash to the same bucket.
#pragma once
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "qrv/thread_annotations.h"

enum flow_key_type : uint8_t {
  KEY_TYPE_IPV4 = 2,
  KEY_TYPE_IPV6 = 3,
  KEY_TYPE_ETH = 4,
  KEY_TYPE_DHCPV4 = 5,
  KEY_TYPE_DHCPV6 = 6,
};

// `proto` values of ARP frames.
enum : uint8_t {
  ARP_PROTO_REQUEST = 249,
  ARP_PROTO_REPLY = 250,
  ARP_PROTO_RREQUEST = 247,
  ARP_PROTO_RREPLY = 248,
};

struct dhcp_info {
  uint8_t cli_hw_addr[16];  // client hardware address or DHCPv6 client identifier, zero-padded
  uint32_t xid;             // transaction id (DHCPv6: 24 bits), host order
};

// Compared and copied as a whole: every unused byte is zero.
struct flow_key {
  uint8_t key_type;
  uint8_t proto;
  uint16_t src_port;  // host order; ICMP type
  uint16_t dst_port;  // host order; ICMP code
  uint16_t eth_type;  // host order, innermost EtherType
  uint32_t iface_id;
  union {
    struct {
      uint32_t src_ip;  // network order
      uint32_t dst_ip;
    } ipv4;
    struct {
      uint64_t src_ip[2];  // network order
      uint64_t dst_ip[2];
    } ipv6;
  };
  dhcp_info dhcp_key;
};
static_assert(sizeof(flow_key) == 72, "the hash runs over 18 words");

struct pkt_disposition {
  uint32_t deny_policy;
  uint32_t policy_applied;
};

struct socket_statistics {
  uint32_t tcp_rtt_usec;
  uint32_t tcp_rttvar_usec;
  uint32_t tcp_pkts_retransmitted;
  uint32_t tcp_cwnd_bytes;
  uint32_t tcp_mss_bytes;
  int is_zero_window;
};

enum tcp_flags_bit {
  TCP_FLAG_FIN_BIT = 0,
  TCP_FLAG_SYN_BIT = 1,
  TCP_FLAG_RST_BIT = 2,
  TCP_FLAG_PSH_BIT = 3,
  TCP_FLAG_ACK_BIT = 4,
  TCP_FLAG_URG_BIT = 5,
  TCP_FLAG_ECE_BIT = 6,
  TCP_FLAG_CWR_BIT = 7,
  TCP_FLAG_NC_BIT = 8,
  TCP_FLAG_BITS = 9,
};

struct tcp_stats {
  uint32_t tcp_flags_count[TCP_FLAG_BITS];
  uint16_t tcp_hdr_opts_bins;
  uint16_t receive_window_bins;
  uint8_t tcp_syn_fin_set : 1;
  uint8_t tcp_xmax_set : 1;
  uint8_t tcp_null_set : 1;
  uint8_t tcp_syn_with_data : 1;
  uint8_t tcp_fin_no_ack : 1;
  uint8_t tcp_rst_no_ack : 1;
  uint8_t tcp_urg_inconsistent : 1;
  uint8_t tcp_syn_fin_rst_ack_zero : 1;
  uint8_t tcp_syn_rst_set : 1;
  uint8_t possible_sequence_num_guess : 1;
  uint8_t possible_retransmission : 1;
  uint8_t ack_repeated : 1;
  uint8_t accumulated_tcp_flags;
  // Fields below live as long as the record.
  uint8_t tcp_closing;
  uint32_t seq_no;
  uint32_t ack_no;
};
static_assert(sizeof(tcp_stats) == 52, "no padding inside the hot record");

enum client_endpoint : uint8_t {
  CLIENT_NOT_DETERMINED = 0,
  SRC_IS_CLIENT = 1,
  DST_IS_CLIENT = 2,
};

enum : pid_t {
  PID_NO_LOOKUP = 0,
  PID_INVALID_RETRY = -1,
  PID_IGNORE_LOOKUP = -2,
};

enum dropped_flows_state : uint8_t {
  FLOW_EXPORT_UNCHECKED = 0,
  FLOW_EXPORT_KEEP = 1,
  FLOW_EXPORT_SKIPPED = 2,
};

constexpr int ICMP_ARRIVAL_ENTRIES = 16;

// A time stamp of the record in 12 bytes instead of a timeval's 16: the seconds whole, the
// microseconds in 32 bits (every capture source gives them below 2^32), so the record keeps to
// four cache lines.
struct __attribute__((packed, aligned(4))) flow_time {
  int64_t tv_sec;
  uint32_t tv_usec;

  flow_time &operator=(const struct timeval &tv) {
    tv_sec = tv.tv_sec;
    tv_usec = static_cast<uint32_t>(tv.tv_usec);
    return *this;
  }
};
static_assert(sizeof(flow_time) == 12, "three words");

// The rarely written fields of a record: policy counts, data flowlets, socket statistics and ICMP
// arrivals. Allocated when a packet or a pass first writes one of them, given back with the record;
// most records never have one.
struct flow_record_cold {
  // The first line holds all that a data packet updates when data flowlets are tracked.
  uint64_t flowlet_last_exported;
  uint64_t last_data_time;
  // Per-interval part, from flowlet_start_time up to pkt_arrival_time: cleared by each export pass.
  uint64_t flowlet_start_time;
  uint64_t flowlet_end_time;
  uint32_t flowlet_pkt_cnt;
  uint32_t flowlet_byte_cnt;
  uint32_t flowlet_first_pkt_seq_no;
  uint32_t flowlet_first_pkt_ack_no;
  int flowlet_continued;
  pkt_disposition policy;
  socket_statistics ss;
  uint32_t *pkt_arrival_time;  // ICMP arrival offsets (16), freed with the record
};
static_assert(offsetof(flow_record_cold, policy) + sizeof(pkt_disposition) <= 64, "flowlets in one line");
constexpr size_t FLOW_RECORD_COLD_INTERVAL_START = offsetof(flow_record_cold, flowlet_start_time);
constexpr size_t FLOW_RECORD_COLD_INTERVAL_BYTES =
    offsetof(flow_record_cold, pkt_arrival_time) - FLOW_RECORD_COLD_INTERVAL_START;

// The fields every packet and every export pass touch, in four cache lines.
struct flow_record {
  // Per-interval part: everything from here through tcp_tx_stats.accumulated_tcp_flags is cleared
  // by each export pass.
  uint8_t ip_options_present : 1;
  uint8_t ttl_changed : 1;
  uint8_t ip_len_err : 1;
  uint8_t ip_res_not_zero : 1;
  uint8_t ip_dont_frag_change : 1;
  uint8_t ip_ping_of_death : 1;
  uint8_t tiny_frag_seen : 1;
  uint8_t fragment_seen : 1;
  uint8_t pad1;
  uint16_t ip_packet_id;  // network order
  uint32_t tx_pkts;
  uint32_t txBytes;
  uint32_t num_flowlets;
  uint32_t current_burst;
  uint32_t max_burst;
  flow_time max_burst_tv;
  flow_time current_burst_tv;
  flow_time first_seen_tv;
  flow_time last_seen_tv;
  uint16_t random_packet_length : 14;
  uint16_t packet_length_bins;
  tcp_stats tcp_tx_stats;
  uint8_t last_cached_ttl;
  uint8_t ip_dont_frag_set;
  uint16_t sll_pkttype;  // link-layer packet type of the first packet plus one
  uint32_t tcp_syn_only_count;
  uint64_t flow_start_time;  // microseconds
  enum client_endpoint client_endpoint;
  uint8_t active;
  uint8_t pid_lookup_retry_count;
  enum dropped_flows_state ignored_export;
  pid_t pid;
  int highest_random_number_in_interval;
  uint16_t timeout;  // further quiet export passes; 0 is never aged
  // TCP handshake timing, in microseconds: the first SYN's time (0: none yet) until an ACK comes
  // after it, then the handshake's length.
  uint8_t handshake_timed;
  union {
    uint64_t first_syn_seen_time;  // while !handshake_timed
    uint64_t tcp_handshake_usec;   // once handshake_timed
  };
  flow_record *next;
  flow_record_cold *cold;  // none until first needed
  flow_key key;
};
static_assert(sizeof(flow_record) == 256, "four cache lines");

// The handshake's length once it is timed, else 0.
inline uint64_t flow_handshake_usec(const flow_record *rec) {
  return rec->handshake_timed ? rec->tcp_handshake_usec : 0;
}

// Bytes of the per-interval prefix of a record.
constexpr size_t FLOW_RECORD_INTERVAL_BYTES =
    offsetof(flow_record, tcp_tx_stats) + offsetof(tcp_stats, accumulated_tcp_flags) + 1;

// The record's cold part, made (all zero) on first use; none when memory runs out.
flow_record_cold *flow_cold_part(flow_record *rec);
// For reading: the record's cold part, or an all-zero one when it has none yet.
extern const flow_record_cold flow_no_cold;
inline const flow_record_cold *flow_cold_view(const flow_record *rec) {
  return rec->cold != nullptr ? rec->cold : &flow_no_cold;
}

struct hash_stats {
  uint64_t total_inserts;
  uint64_t insert_collisions;
  uint64_t total_find;
};

struct pkt_stats {
  uint64_t ipv4;
  uint64_t ipv4_invalid_hdr;
  uint64_t ipv6;
  uint64_t ipv6_invalid_hdr;
  uint64_t arp;
  uint64_t eth;
  uint64_t total_ip_frags;
  uint64_t total_exported_flows;
  uint64_t nomem;
  uint64_t total_bytes;
  uint32_t total_number_flows;
  uint32_t num_active_flows;
  uint32_t num_new_flows;
  uint32_t num_pid_lookups;
  uint32_t num_failed_pid_lookups;
  // Frames whose headers run past the captured bytes or whose lengths contradict each other.
  uint64_t truncated;
  // New keys refused because their bucket's chain is at FLOW_CHAIN_MAX.
  uint64_t chain_full;
  // Frames refused in ERSPAN mode for their tunnel headers, and ARP frames that are short or not
  // Ethernet/IPv4 ARP.
  uint64_t bad_erspan;
  uint64_t bad_arp;
};

constexpr uint32_t FLOW_TABLE_MAX_SIZE = 65535;
constexpr uint32_t FLOW_TABLE_MAX_SIZE_ERSPAN = 262140;
constexpr uint32_t MAX_FLOW_RECORDS = 100000;
constexpr uint32_t MAX_FLOW_RECORDS_ERSPAN_EXTRA = 900000;
// Longest bucket chain: crafted keys that share a bucket cannot make every packet of their flows
// walk thousands of records under the table lock.
constexpr uint32_t FLOW_CHAIN_MAX = 64;

// Per bucket, one cache line that a lookup reads before it touches any record: the first records of
// the chain (in chain order) with a 32-bit tag of each key, and the chain's length. A chain longer
// than the line goes on from rec[FLOW_BUCKET_HOT_ENTRIES - 1]->next.
constexpr uint32_t FLOW_BUCKET_HOT_ENTRIES = 4;
struct alignas(64) flow_bucket_hot {
  uint32_t tag[FLOW_BUCKET_HOT_ENTRIES];
  flow_record *rec[FLOW_BUCKET_HOT_ENTRIES];
  uint32_t chain_len;
};
static_assert(sizeof(flow_bucket_hot) == 64, "one cache line per bucket");

// Guards the table, every record, htable_stats, pkt_stat and the flow counters.
extern qrv::Mutex flow_table_mutex;

// Table state, guarded by flow_table_mutex.
extern flow_bucket_hot *flow_bucket_index;
extern uint32_t flow_records_size;
extern uint16_t default_timeout;
extern uint32_t total_number_flows;
extern uint32_t num_active_flows;
extern hash_stats htable_stats QRV_GUARDED_BY(flow_table_mutex);
extern pkt_stats pkt_stat QRV_GUARDED_BY(flow_table_mutex);

// The first record of a bucket's chain, none when it is empty.
inline flow_record *flow_bucket_head(uint32_t bucket) { return flow_bucket_index[bucket].rec[0]; }

void lock_flow_table(void) QRV_ACQUIRE(flow_table_mutex);
void unlock_flow_table(void) QRV_RELEASE(flow_table_mutex);
// For a long holder, between steps: when threads wait for the lock, it is given up until one of
// them has had it, then taken again.
void yield_flow_table(void) QRV_REQUIRES(flow_table_mutex);

// 0, or -12 when memory runs out. Sizes are bounded and rounded up to a power of two.
int init_flow_table(uint32_t table_sz, uint16_t timeout);
// Frees every record and the bucket arrays (tests and the end of a run).
void destroy_flow_table(void);
int is_flow_table_initialized(void);

// A time stamp in microseconds.
inline uint64_t timeval_usec(const struct timeval *tv) {
  return static_cast<uint64_t>(tv->tv_sec) * 1000000u + static_cast<uint64_t>(tv->tv_usec);
}
inline uint64_t timeval_usec(const flow_time *tv) {
  return static_cast<uint64_t>(tv->tv_sec) * 1000000u + static_cast<uint64_t>(tv->tv_usec);
}

// Idle timeout of a flow in export passes: flow_timeout minutes over the export interval that the
// export thread really uses (up to 1000 ms kept, 0 and above 1000 taken as 1000), within 1..65535.
uint16_t flow_idle_timeout_passes(uint32_t flow_timeout_min, uint32_t export_interval_ms);

uint32_t ordered_flow_key_hash(const flow_key *key);
// The hashes of eight keys at once (vector instructions where the CPU has them).
void ordered_flow_key_hash_x8(const flow_key *const keys[8], uint32_t hashes[8]);
// The tag of a key in its bucket's line: unlike the hash it tells the two directions apart.
uint32_t flow_key_tag(const flow_key *key, uint32_t hash);
flow_record *alloc_flow_record(const flow_key *key);
uint16_t get_timeout(void);
void update_flow_record_socket_stats(const flow_key *key, const socket_statistics *ss);
const char *get_key_type(uint8_t key_type);
const char *get_ip_proto(uint8_t prot);

int fls(uint32_t value);
flow_record *find_bucket(const flow_key *key) QRV_REQUIRES(flow_table_mutex);
// Also reports the bucket index through r_hash.
flow_record *find_bucket_r(const flow_key *key, uint32_t *r_hash) QRV_REQUIRES(flow_table_mutex);
flow_record *find_bucket_skip_iface(const flow_key *key);
// Find, or create and insert (counting total_inserts and collisions); none when the allocation is
// refused (pkt_stat.nomem counted at the record cap, pkt_stat.chain_full at a full chain). *created
// tells which.
flow_record *find_or_insert_flow_record(const flow_key *key, const struct timeval *tv, int *created)
    QRV_REQUIRES(flow_table_mutex);
// The same with the key's hash and tag worked out already (by the read-ahead).
flow_record *find_or_insert_hashed(const flow_key *key, uint32_t hash, uint32_t tag, const struct timeval *tv,
                                   int *created) QRV_REQUIRES(flow_table_mutex);
// Read-ahead for a packet that comes a little later: the bucket line now, and once it has arrived,
// the records whose tag matches. Hints only: the table is not changed and nothing is counted.
void prefetch_flow_bucket(uint32_t hash);
void prefetch_flow_candidates(uint32_t hash, uint32_t tag);

// The key of the other direction: addresses and ports exchanged (DHCP keys keep their addresses).
void make_reverse_flow_key(const flow_key *key, flow_key *reverse);

// Export-side helpers.
// Clears the per-interval part (the cold part's too), sets the sampling threshold to -1 and the record inactive.
void clear_flow_record_interval(flow_record *rec) QRV_REQUIRES(flow_table_mutex);
// Frees a record that has been unlinked, with its cold part; total_number_flows drops.
void free_flow_record(flow_record *rec) QRV_REQUIRES(flow_table_mutex);
// Takes `rec` (preceded by `prev`, none for the head) out of bucket `bucket`'s chain and line.
void unlink_flow_record(uint32_t bucket, flow_record *prev, flow_record *rec) QRV_REQUIRES(flow_table_mutex);

enum flow_walk_action {
  FLOW_WALK_KEEP = 0,         // go on with the next record
  FLOW_WALK_FREE = 1,         // unlink and free this record, go on
  FLOW_WALK_NEXT_BUCKET = 2,  // leave the rest of this bucket as it is
};
typedef flow_walk_action (*flow_record_visitor)(flow_record *rec, void *arg);
// Visits every record, bucket by bucket in chain order; returns the number of records visited.
uint64_t walk_flow_records(flow_record_visitor visit, void *arg) QRV_REQUIRES(flow_table_mutex);

// Bins: the bit of the highest bin whose left edge is not above the value. Edges ascend.
struct _bin_configuration {
  uint16_t num_bins;
  uint16_t left_edge_inclusive[16];
};
inline constexpr _bin_configuration packet_length_bin = {9, {0, 1, 128, 256, 576, 1280, 1500, 9220, 65000}};
inline constexpr _bin_configuration tcp_options_bin = {4, {0, 1, 10, 32}};
inline constexpr _bin_configuration tcp_rcv_wnd_bin = {6, {0, 100, 500, 5000, 20000, 30000}};
// Three times a packet: counting the edges not above the value takes no branch, and with a known
// configuration the compiler compares against constants.
inline void categorize_into_bins(uint16_t *bin_container, const _bin_configuration *bin_config,
                                 uint16_t value_to_categorize) {
  uint32_t below = 0;
  for (uint16_t i = 0; i < bin_config->num_bins; i++) {
    below += bin_config->left_edge_inclusive[i] <= value_to_categorize;
  }
  if (below != 0) *bin_container = static_cast<uint16_t>(*bin_container | (1u << (below - 1)));
}

// Flowlets (gaps above 1 ms) and bytes per millisecond; runs before last_seen_tv is updated.
void calculate_flowlets_burst(flow_record *rec, const struct timeval *tv, uint32_t rx_bytes);
