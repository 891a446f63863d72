#include "flow_table.h"

#include <cstdlib>
#include <cstring>

#include "jhash.h"
#include "sensor_config.h"
#include "sensor_log.h"

pthread_mutex_t flow_table_mutex = PTHREAD_MUTEX_INITIALIZER;
flow_record **flow_records_hash;
flow_record **flow_record_tails;
uint32_t flow_records_size;
uint16_t default_timeout;
uint32_t total_number_flows;
uint32_t num_active_flows;
hash_stats htable_stats;
pkt_stats pkt_stat;

void lock_flow_table(void) { pthread_mutex_lock(&flow_table_mutex); }
void unlock_flow_table(void) { pthread_mutex_unlock(&flow_table_mutex); }

int fls(uint32_t value) { return value == 0 ? 0 : 32 - __builtin_clz(value); }

int init_flow_table(uint32_t table_sz, uint16_t timeout) {
  uint32_t ceiling = sensor_conf.erspan_mode == 1 ? FLOW_TABLE_MAX_SIZE_ERSPAN : FLOW_TABLE_MAX_SIZE;
  if (table_sz == 0 || table_sz > ceiling) table_sz = ceiling;
  if ((table_sz & (table_sz - 1)) != 0) table_sz = 1u << fls(table_sz);
  flow_record **heads = static_cast<flow_record **>(calloc(table_sz, sizeof *heads));
  if (heads == nullptr) {
    pr_err("Could not allocate memory for flow_record_hash\n");
    return -12;
  }
  flow_record **tails = static_cast<flow_record **>(calloc(table_sz, sizeof *tails));
  if (tails == nullptr) {
    pr_err("Could not allocate memory for tail pointers\n");
    free(heads);
    return -12;
  }
  flow_records_hash = heads;
  flow_record_tails = tails;
  flow_records_size = table_sz;
  default_timeout = timeout;
  pr_level(LOG_LVL_ALWAYS, "%s: Flow table with %d entries was created (%lu bytes/flow)\n", "init_flow_table",
           static_cast<int>(table_sz), static_cast<unsigned long>(sizeof(flow_record)));
  return 0;
}

void destroy_flow_table(void) {
  for (uint32_t i = 0; i < flow_records_size; i++) {
    flow_record *rec = flow_records_hash[i];
    while (rec != nullptr) {
      flow_record *next = rec->next;
      free(rec->pkt_arrival_time);
      free(rec);
      rec = next;
    }
  }
  free(flow_records_hash);
  free(flow_record_tails);
  flow_records_hash = nullptr;
  flow_record_tails = nullptr;
  flow_records_size = 0;
  total_number_flows = 0;
  num_active_flows = 0;
  memset(&htable_stats, 0, sizeof htable_stats);
  memset(&pkt_stat, 0, sizeof pkt_stat);
}

int is_flow_table_initialized(void) { return flow_records_size != 0; }

uint16_t flow_idle_timeout_passes(uint32_t flow_timeout_min, uint32_t export_interval_ms) {
  uint64_t interval = export_interval_ms;
  if (interval > 1000) interval = 1000;
  if (interval == 0) interval = 1;
  uint64_t passes = static_cast<uint64_t>(flow_timeout_min) * 60u * 1000u / interval;
  if (passes < 1) passes = 1;
  if (passes > 65535) passes = 65535;
  return static_cast<uint16_t>(passes);
}

uint32_t ordered_flow_key_hash(const flow_key *key) {
  flow_key k;
  memcpy(&k, key, sizeof k);
  k.iface_id = 0;
  bool swap = false;
  if (k.key_type == KEY_TYPE_IPV4 || k.key_type == KEY_TYPE_DHCPV4) {
    // Little-endian reading of the network-order bytes, as on the platforms the sensor runs on.
    const uint8_t *s = reinterpret_cast<const uint8_t *>(&k.ipv4.src_ip);
    const uint8_t *d = reinterpret_cast<const uint8_t *>(&k.ipv4.dst_ip);
    uint32_t src = s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<uint32_t>(s[3]) << 24);
    uint32_t dst = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
    swap = src > dst;
  } else if (k.key_type == KEY_TYPE_IPV6 || k.key_type == KEY_TYPE_DHCPV6) {
    swap = memcmp(k.ipv6.src_ip, k.ipv6.dst_ip, 16) > 0;
  }
  if (swap) {
    if (k.key_type == KEY_TYPE_IPV4 || k.key_type == KEY_TYPE_DHCPV4) {
      uint32_t t = k.ipv4.src_ip;
      k.ipv4.src_ip = k.ipv4.dst_ip;
      k.ipv4.dst_ip = t;
    } else {
      uint64_t t[2];
      memcpy(t, k.ipv6.src_ip, 16);
      memcpy(k.ipv6.src_ip, k.ipv6.dst_ip, 16);
      memcpy(k.ipv6.dst_ip, t, 16);
    }
    uint16_t p = k.src_port;
    k.src_port = k.dst_port;
    k.dst_port = p;
  }
  if (k.proto == 1 || k.proto == 58) {
    k.src_port = 0;
    k.dst_port = 0;
  }
  uint32_t words[sizeof(flow_key) / 4];
  memcpy(words, &k, sizeof words);
  return jhash2(words, sizeof(flow_key) / 4, 0);
}

uint16_t get_timeout(void) {
  uint32_t erspan = sensor_conf.erspan_mode ? 1 : 0;
  if (total_number_flows < 32000 + 96000 * erspan) return default_timeout;
  if (total_number_flows < 64000 + 192000 * erspan) return 10;
  return 1;
}

flow_record *alloc_flow_record(const flow_key *key) {
  uint32_t erspan = sensor_conf.erspan_mode ? 1 : 0;
  if (total_number_flows >= MAX_FLOW_RECORDS + MAX_FLOW_RECORDS_ERSPAN_EXTRA * erspan) return nullptr;
  flow_record *rec = static_cast<flow_record *>(calloc(1, sizeof *rec));
  if (rec == nullptr) return nullptr;
  memcpy(&rec->key, key, sizeof rec->key);
  total_number_flows++;
  rec->timeout = get_timeout();
  rec->pid = PID_NO_LOOKUP;
  return rec;
}

void get_flow_pkt_stats(pkt_stats *stat) {
  if (stat == nullptr) return;
  pkt_stat.num_active_flows = num_active_flows;
  pkt_stat.total_number_flows = total_number_flows;
  pkt_stat.num_new_flows = static_cast<uint32_t>(htable_stats.total_inserts);
  *stat = pkt_stat;
}

namespace {
// Whole-key equality over the nine 64-bit words of a key (unused bytes are zero). The first word
// (type, protocol, ports, EtherType) settles most mismatches, so a chain walk reads little of
// each record it passes.
inline bool flow_key_equal(const flow_key *a, const flow_key *b) {
  uint64_t wa[sizeof(flow_key) / 8];
  uint64_t wb[sizeof(flow_key) / 8];
  memcpy(&wa[0], a, 8);
  memcpy(&wb[0], b, 8);
  if (wa[0] != wb[0]) return false;
  memcpy(wa, a, sizeof wa);
  memcpy(wb, b, sizeof wb);
  uint64_t diff = 0;
  for (size_t i = 1; i < sizeof(flow_key) / 8; i++) diff |= wa[i] ^ wb[i];
  return diff == 0;
}
}  // namespace

flow_record *find_bucket_r(const flow_key *key, uint32_t *r_hash) {
  uint32_t bucket = ordered_flow_key_hash(key) & (flow_records_size - 1);
  if (r_hash != nullptr) *r_hash = bucket;
  htable_stats.total_find++;
  for (flow_record *rec = flow_records_hash[bucket]; rec != nullptr; rec = rec->next) {
    if (flow_key_equal(&rec->key, key)) return rec;
    htable_stats.total_find++;
  }
  return nullptr;
}

flow_record *find_bucket(const flow_key *key) { return find_bucket_r(key, nullptr); }

flow_record *find_bucket_skip_iface(const flow_key *key) {
  uint32_t bucket = ordered_flow_key_hash(key) & (flow_records_size - 1);
  for (flow_record *rec = flow_records_hash[bucket]; rec != nullptr; rec = rec->next) {
    flow_key k = rec->key;
    k.iface_id = 0;
    if (memcmp(&k, key, sizeof k) == 0) return rec;
  }
  return nullptr;
}

void update_flow_record_socket_stats(const flow_key *key, const socket_statistics *ss) {
  if (key == nullptr || ss == nullptr || flow_records_size == 0) return;
  flow_record *rec = find_bucket_skip_iface(key);
  if (rec != nullptr) rec->ss = *ss;
}

void insert_flow_record(flow_record *rec, uint32_t bucket, const struct timeval *tv) {
  htable_stats.total_inserts++;
  rec->next = nullptr;
  if (flow_records_hash[bucket] == nullptr) {
    flow_records_hash[bucket] = rec;
  } else {
    htable_stats.insert_collisions++;
    flow_record_tails[bucket]->next = rec;
  }
  flow_record_tails[bucket] = rec;
  rec->hash = bucket;
  rec->flow_start_time = *tv;
}

flow_record *find_or_insert_flow_record(const flow_key *key, const struct timeval *tv, int *created) {
  uint32_t bucket = 0;
  flow_record *rec = find_bucket_r(key, &bucket);
  *created = 0;
  if (rec != nullptr) return rec;
  rec = alloc_flow_record(key);
  if (rec == nullptr) {
    pkt_stat.nomem++;
    return nullptr;
  }
  insert_flow_record(rec, bucket, tv);
  *created = 1;
  return rec;
}

void make_reverse_flow_key(const flow_key *key, flow_key *reverse) {
  memcpy(reverse, key, sizeof *reverse);
  if (key->key_type == KEY_TYPE_IPV4) {
    reverse->ipv4.src_ip = key->ipv4.dst_ip;
    reverse->ipv4.dst_ip = key->ipv4.src_ip;
  } else if (key->key_type == KEY_TYPE_IPV6) {
    memcpy(reverse->ipv6.src_ip, key->ipv6.dst_ip, 16);
    memcpy(reverse->ipv6.dst_ip, key->ipv6.src_ip, 16);
  }
  reverse->src_port = key->dst_port;
  reverse->dst_port = key->src_port;
}

void clear_flow_record_interval(flow_record *rec) {
  memset(static_cast<void *>(rec), 0, FLOW_RECORD_INTERVAL_BYTES);
  rec->highest_random_number_in_interval = -1;
  rec->active = 0;
}

void free_flow_record(flow_record *rec) {
  free(rec->pkt_arrival_time);
  free(rec);
  if (total_number_flows > 0) total_number_flows--;
}

uint64_t walk_flow_records(flow_record_visitor visit, void *arg) {
  uint64_t visited = 0;
  for (uint32_t bucket = 0; bucket < flow_records_size; bucket++) {
    flow_record *prev = nullptr;
    flow_record *rec = flow_records_hash[bucket];
    while (rec != nullptr) {
      flow_record *next = rec->next;
      visited++;
      flow_walk_action action = visit(rec, arg);
      if (action == FLOW_WALK_FREE) {
        if (prev == nullptr) {
          flow_records_hash[bucket] = next;
        } else {
          prev->next = next;
        }
        if (flow_record_tails[bucket] == rec) flow_record_tails[bucket] = prev;
        free_flow_record(rec);
      } else if (action == FLOW_WALK_NEXT_BUCKET) {
        break;
      } else {
        prev = rec;
      }
      rec = next;
    }
  }
  return visited;
}

const char *get_key_type(uint8_t key_type) {
  switch (key_type) {
    case KEY_TYPE_IPV4: return "IPv4";
    case KEY_TYPE_IPV6: return "IPv6";
    case KEY_TYPE_ETH: return "ETH";
    case KEY_TYPE_DHCPV4: return "DHCPv4";
    case KEY_TYPE_DHCPV6: return "DHCPv6";
    default: return "unknown";
  }
}

const char *get_ip_proto(uint8_t prot) {
  switch (prot) {
    case 1: return "ICMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 58: return "ICMPv6";
    case ARP_PROTO_REQUEST: return "ARP_REQUEST";
    case ARP_PROTO_REPLY: return "ARP_REPLY";
    default: return "unknown";
  }
}

namespace {
const uint16_t kPacketLengthEdges[] = {0, 1, 128, 256, 576, 1280, 1500, 9220, 65000};
const uint16_t kTcpOptionsEdges[] = {0, 1, 10, 32};
const uint16_t kTcpRcvWndEdges[] = {0, 100, 500, 5000, 20000, 30000};
}  // namespace

const _bin_configuration packet_length_bin = {9, kPacketLengthEdges};
const _bin_configuration tcp_options_bin = {4, kTcpOptionsEdges};
const _bin_configuration tcp_rcv_wnd_bin = {6, kTcpRcvWndEdges};

void categorize_into_bins(uint16_t *bin_container, const _bin_configuration *bin_config, uint16_t value_to_categorize) {
  for (int i = bin_config->num_bins - 1; i >= 0; i--) {
    if (bin_config->left_edge_inclusive[i] <= value_to_categorize) {
      *bin_container = static_cast<uint16_t>(*bin_container | (1u << i));
      return;
    }
  }
}

void calculate_flowlets_burst(flow_record *rec, const struct timeval *tv, uint32_t rx_bytes) {
  const struct timeval *last = &rec->last_seen_tv;
  bool gap;
  if (tv->tv_sec == last->tv_sec) {
    gap = last->tv_usec + 1000 < tv->tv_usec;
  } else if (tv->tv_sec == last->tv_sec + 1) {
    gap = last->tv_usec + 1000 < tv->tv_usec + 1000000;
  } else {
    gap = true;
  }
  if (gap) rec->num_flowlets++;
  if (tv->tv_sec == rec->current_burst_tv.tv_sec && tv->tv_usec / 1000 == rec->current_burst_tv.tv_usec / 1000) {
    rec->current_burst += rx_bytes;
  } else {
    if (rec->current_burst > rec->max_burst) {
      rec->max_burst = rec->current_burst;
      rec->max_burst_tv = rec->current_burst_tv;
    }
    rec->current_burst = rx_bytes;
    rec->current_burst_tv = *tv;
  }
}
