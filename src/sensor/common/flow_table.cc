#include "sensor/common/flow_table.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sensor/common/jhash.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"

qrv::Mutex flow_table_mutex;
flow_bucket_hot *flow_bucket_index;
uint32_t flow_records_size;
// Set once the table is whole: capture threads started before it wait on this, and its release
// makes the table they then use visible to them.
static std::atomic<int> s_flow_table_ready{0};
uint16_t default_timeout;
uint32_t total_number_flows;
uint32_t num_active_flows;
hash_stats htable_stats;
pkt_stats pkt_stat;

#if defined(__SANITIZE_ADDRESS__)
#define QRV_FLOW_RECORD_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QRV_FLOW_RECORD_POOL 0
#endif
#endif
#ifndef QRV_FLOW_RECORD_POOL
#define QRV_FLOW_RECORD_POOL 1
#endif
#if !QRV_FLOW_RECORD_POOL
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr size_t kLargePage = 2u << 20;

// Records and cold parts come from 2 MiB chunks of cache-line aligned slots, so that a record
// spans as few lines as it can and 100,000 of them sit behind a few dozen TLB entries. Freed slots
// are reused first; chunks go back only with the table. Under AddressSanitizer every slot is its
// own allocation, so that a use after free is still caught.
struct slot_pool {
  size_t slot_bytes;
  size_t max_chunks;
  void **chunks;
  size_t num_chunks;
  uint8_t *bump;      // next never-used slot of the newest chunk
  uint8_t *bump_end;
  void *free_slots;   // linked through the word at link_at
  // In a line that the scan freeing the slot has read anyway.
  size_t link_at;
};

constexpr size_t slot_bytes_of(size_t object_bytes) { return (object_bytes + 63) & ~static_cast<size_t>(63); }
constexpr size_t kMaxRecords = MAX_FLOW_RECORDS + MAX_FLOW_RECORDS_ERSPAN_EXTRA;
constexpr size_t chunks_for(size_t object_bytes) {
  return (kMaxRecords + kLargePage / slot_bytes_of(object_bytes) - 1) / (kLargePage / slot_bytes_of(object_bytes));
}
void *s_record_chunks[chunks_for(sizeof(flow_record))];
void *s_cold_chunks[chunks_for(sizeof(flow_record_cold))];
slot_pool s_record_pool = {slot_bytes_of(sizeof(flow_record)), chunks_for(sizeof(flow_record)),
                           s_record_chunks, 0, nullptr, nullptr, nullptr, offsetof(flow_record, next)};
// With data flowlets tracked most TCP flows have a cold part: on small pages each 4 KiB of them
// would cost a fault.
slot_pool s_cold_pool = {slot_bytes_of(sizeof(flow_record_cold)), chunks_for(sizeof(flow_record_cold)),
                         s_cold_chunks, 0, nullptr, nullptr, nullptr,
                         offsetof(flow_record_cold, pkt_arrival_time)};

size_t table_region_bytes(uint32_t table_sz) { return static_cast<size_t>(table_sz) * sizeof(flow_bucket_hot); }

// The bucket lines, zeroed; they alone point at the chains. Under AddressSanitizer the leak checker
// is told to look in them, or every record would count as leaked.
flow_bucket_hot *alloc_bucket_index(uint32_t table_sz) {
  void *index = alloc_large_region_impl(table_region_bytes(table_sz));
#if !QRV_FLOW_RECORD_POOL
  if (index != nullptr) __lsan_register_root_region(index, table_region_bytes(table_sz));
#endif
  return static_cast<flow_bucket_hot *>(index);
}

void free_bucket_index(flow_bucket_hot *index, uint32_t table_sz) {
#if !QRV_FLOW_RECORD_POOL
  if (index != nullptr) __lsan_unregister_root_region(index, table_region_bytes(table_sz));
#endif
  free_large_region_impl(index, table_region_bytes(table_sz));
}

#if QRV_FLOW_RECORD_POOL
void prefetch_slot(const slot_pool *pool, const void *slot) {
  if (slot == nullptr) return;
  const char *p = static_cast<const char *>(slot);
  for (size_t at = 0; at < pool->slot_bytes; at += 64) __builtin_prefetch(p + at, 1);
}
#endif

// A zeroed slot, or none.
void *pool_get(slot_pool *pool) {
#if QRV_FLOW_RECORD_POOL
  void *slot = pool->free_slots;
  if (slot != nullptr) {
    // Its lines were fetched for writing when the slot before it was taken, so clearing it now does
    // not wait for memory; nor does the fetch of the next one, which goes on while this is used.
    memcpy(&pool->free_slots, static_cast<uint8_t *>(slot) + pool->link_at, sizeof pool->free_slots);
    memset(slot, 0, pool->slot_bytes);
    prefetch_slot(pool, pool->free_slots);
    return slot;
  }
  if (pool->bump == pool->bump_end) {
    if (pool->num_chunks == pool->max_chunks) return nullptr;
    uint8_t *chunk = static_cast<uint8_t *>(alloc_large_region_impl(kLargePage));
    if (chunk == nullptr) return nullptr;
    pool->chunks[pool->num_chunks++] = chunk;
    pool->bump = chunk;
    pool->bump_end = chunk + kLargePage / pool->slot_bytes * pool->slot_bytes;
  }
  // A slot never used is still as zero as the fresh chunk.
  slot = pool->bump;
  pool->bump += pool->slot_bytes;
  return slot;
#else
  void *p = aligned_alloc(64, pool->slot_bytes);
  if (p != nullptr) memset(p, 0, pool->slot_bytes);
  return p;
#endif
}

// A slot back to the pool. It is cleared when taken again: the scan that frees most records reads only
// one line of each, and the others are not worth fetching twice.
void pool_put(slot_pool *pool, void *slot) {
#if QRV_FLOW_RECORD_POOL
  memcpy(static_cast<uint8_t *>(slot) + pool->link_at, &pool->free_slots, sizeof pool->free_slots);
  pool->free_slots = slot;
#else
  (void)pool;
  free(slot);
#endif
}

void pool_destroy(slot_pool *pool) {
  for (size_t i = 0; i < pool->num_chunks; i++) free_large_region_impl(pool->chunks[i], kLargePage);
  pool->num_chunks = 0;
  pool->bump = nullptr;
  pool->bump_end = nullptr;
  pool->free_slots = nullptr;
}

// The record's own allocations and its slot.
void release_flow_record(flow_record *rec) {
  if (rec->cold != nullptr) {
    free(rec->cold->pkt_arrival_time);
    pool_put(&s_cold_pool, rec->cold);
  }
  pool_put(&s_record_pool, rec);
}

}  // namespace

const flow_record_cold flow_no_cold = {};

flow_record_cold *flow_cold_part(flow_record *rec) {
  if (rec->cold == nullptr) rec->cold = static_cast<flow_record_cold *>(pool_get(&s_cold_pool));
  return rec->cold;
}

namespace {
// Threads blocked in lock_flow_table, so that a long holder can let them in.
std::atomic<uint32_t> s_table_waiters{0};
}  // namespace

void lock_flow_table(void) {
  if (flow_table_mutex.try_lock()) return;
  s_table_waiters.fetch_add(1, std::memory_order_relaxed);
  flow_table_mutex.lock();
  s_table_waiters.fetch_sub(1, std::memory_order_relaxed);
}
void unlock_flow_table(void) { flow_table_mutex.unlock(); }

void yield_flow_table(void) {
  uint32_t waiting = s_table_waiters.load(std::memory_order_relaxed);
  if (waiting == 0) return;
  flow_table_mutex.unlock();
  // The mutex is not fair: locking again at once would mostly win over the woken waiter. Give it a
  // moment to take the lock (it counts itself out once it has it); a waiter that is slow to run
  // only costs the holder a few yields.
  for (int i = 0; i < 1000 && s_table_waiters.load(std::memory_order_relaxed) >= waiting; i++) sched_yield();
  flow_table_mutex.lock();
}

int fls(uint32_t value) { return value == 0 ? 0 : 32 - __builtin_clz(value); }

int init_flow_table(uint32_t table_sz, uint16_t timeout) {
  uint32_t ceiling = sensor_conf.erspan_mode == 1 ? FLOW_TABLE_MAX_SIZE_ERSPAN : FLOW_TABLE_MAX_SIZE;
  if (table_sz == 0 || table_sz > ceiling) table_sz = ceiling;
  if ((table_sz & (table_sz - 1)) != 0) table_sz = 1u << fls(table_sz);
  flow_bucket_hot *index = alloc_bucket_index(table_sz);
  if (index == nullptr) {
    pr_err("Could not allocate memory for flow_record_hash\n");
    return -12;
  }
  flow_bucket_index = index;
  flow_records_size = table_sz;
  default_timeout = timeout;
  s_flow_table_ready.store(1, std::memory_order_release);
  pr_level(LOG_LVL_ALWAYS, "%s: Flow table with %d entries was created (%lu bytes/flow)\n", "init_flow_table",
           static_cast<int>(table_sz), static_cast<unsigned long>(sizeof(flow_record)));
  return 0;
}

void destroy_flow_table(void) {
  s_flow_table_ready.store(0, std::memory_order_relaxed);
  for (uint32_t i = 0; i < flow_records_size; i++) {
    flow_record *rec = flow_bucket_head(i);
    while (rec != nullptr) {
      flow_record *next = rec->next;
      release_flow_record(rec);
      rec = next;
    }
  }
  pool_destroy(&s_record_pool);
  pool_destroy(&s_cold_pool);
  free_bucket_index(flow_bucket_index, flow_records_size);
  flow_bucket_index = nullptr;
  flow_records_size = 0;
  total_number_flows = 0;
  num_active_flows = 0;
  memset(&htable_stats, 0, sizeof htable_stats);
  memset(&pkt_stat, 0, sizeof pkt_stat);
}

int is_flow_table_initialized(void) { return s_flow_table_ready.load(std::memory_order_acquire); }

uint16_t flow_idle_timeout_passes(uint32_t flow_timeout_min, uint32_t export_interval_ms) {
  uint64_t interval = export_interval_ms;
  // The export thread runs a pass at least once a second, and takes 0 as 1000 ms too.
  if (interval > 1000 || interval == 0) interval = 1000;
  uint64_t passes = static_cast<uint64_t>(flow_timeout_min) * 60u * 1000u / interval;
  if (passes < 1) passes = 1;
  if (passes > 65535) passes = 65535;
  return static_cast<uint16_t>(passes);
}

namespace {
constexpr uint32_t kKeyWords = sizeof(flow_key) / 4;

// The words a key is hashed as.
void ordered_key_words(const flow_key *key, uint32_t w[kKeyWords]) {
  memcpy(w, key, sizeof(flow_key));
  // Hashed as a copy with iface_id 0, addresses in order (ports with them), ICMP ports 0.
  constexpr size_t kIface = offsetof(flow_key, iface_id) / 4;
  constexpr size_t kSrc = offsetof(flow_key, ipv6.src_ip) / 4;
  constexpr size_t kDst = offsetof(flow_key, ipv6.dst_ip) / 4;
  static_assert(offsetof(flow_key, ipv4.src_ip) == offsetof(flow_key, ipv6.src_ip), "addresses share a start");
  static_assert(offsetof(flow_key, ipv4.dst_ip) == offsetof(flow_key, ipv4.src_ip) + 4, "IPv4 addresses adjoin");
  w[kIface] = 0;
  bool swap = false;
  if (key->key_type == KEY_TYPE_IPV4 || key->key_type == KEY_TYPE_DHCPV4) {
    // Little-endian reading of the network-order bytes, as on the platforms the sensor runs on.
    const uint8_t *s = reinterpret_cast<const uint8_t *>(&key->ipv4.src_ip);
    const uint8_t *d = reinterpret_cast<const uint8_t *>(&key->ipv4.dst_ip);
    uint32_t src = s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<uint32_t>(s[3]) << 24);
    uint32_t dst = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
    if (src > dst) {
      swap = true;
      uint32_t t = w[kSrc];
      w[kSrc] = w[kSrc + 1];
      w[kSrc + 1] = t;
    }
  } else if (key->key_type == KEY_TYPE_IPV6 || key->key_type == KEY_TYPE_DHCPV6) {
    if (memcmp(key->ipv6.src_ip, key->ipv6.dst_ip, 16) > 0) {
      swap = true;
      for (int i = 0; i < 4; i++) {
        uint32_t t = w[kSrc + i];
        w[kSrc + i] = w[kDst + i];
        w[kDst + i] = t;
      }
    }
  }
  uint16_t src_port = key->src_port;
  uint16_t dst_port = key->dst_port;
  if (swap) {
    src_port = key->dst_port;
    dst_port = key->src_port;
  }
  if (key->proto == 1 || key->proto == 58) {
    src_port = 0;
    dst_port = 0;
  }
  memcpy(reinterpret_cast<uint8_t *>(w) + offsetof(flow_key, src_port), &src_port, 2);
  memcpy(reinterpret_cast<uint8_t *>(w) + offsetof(flow_key, dst_port), &dst_port, 2);
}
}  // namespace

uint32_t ordered_flow_key_hash(const flow_key *key) {
  uint32_t w[kKeyWords];
  ordered_key_words(key, w);
  return jhash2(w, kKeyWords, 0);
}

void ordered_flow_key_hash_x8(const flow_key *const keys[8], uint32_t hashes[8]) {
  alignas(32) uint32_t columns[kKeyWords][8];
  for (int lane = 0; lane < 8; lane++) {
    uint32_t w[kKeyWords];
    ordered_key_words(keys[lane], w);
    for (uint32_t i = 0; i < kKeyWords; i++) columns[i][lane] = w[i];
  }
  jhash2_x8(columns, kKeyWords, 0, hashes);
}

uint32_t flow_key_tag(const flow_key *key, uint32_t hash) {
  // Type, protocol, ports and EtherType; interface and the start of the addresses: enough to set the
  // directions (and most flows sharing a bucket) apart. A clash only costs one key comparison.
  uint64_t w[3];
  memcpy(w, key, sizeof w);
  uint64_t m = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^ (w[2] * 0x165667B19E3779F9ull);
  return hash ^ static_cast<uint32_t>(m >> 32);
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
  flow_record *rec = static_cast<flow_record *>(pool_get(&s_record_pool));
  if (rec == nullptr) return nullptr;
  memcpy(&rec->key, key, sizeof rec->key);
  total_number_flows++;
  rec->timeout = get_timeout();
  rec->pid = PID_NO_LOOKUP;
  return rec;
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

namespace {
inline void prefetch_record(const flow_record *rec) {
  // Every line: the packet updates fields all over the hot record.
  const char *p = reinterpret_cast<const char *>(rec);
  for (size_t at = 0; at < sizeof(flow_record); at += 64) __builtin_prefetch(p + at, 1);
}

// The lookup proper. Counts total_find once, and once more per record passed, as a walk of the
// chain would.
inline flow_record *lookup_flow_record(const flow_key *key, uint32_t bucket, uint32_t tag)
    QRV_REQUIRES(flow_table_mutex) {
  const flow_bucket_hot &line = flow_bucket_index[bucket];
  uint32_t len = line.chain_len;
  uint32_t held = len < FLOW_BUCKET_HOT_ENTRIES ? len : FLOW_BUCKET_HOT_ENTRIES;
  for (uint32_t i = 0; i < held; i++) {
    if (line.tag[i] != tag) continue;
    flow_record *rec = line.rec[i];
    prefetch_record(rec);
    if (flow_key_equal(&rec->key, key)) {
      htable_stats.total_find += 1 + i;
      // The first line of a cold part, which data packets update, is on its way while the packet
      // is folded into the hot part.
      if (rec->cold != nullptr) __builtin_prefetch(rec->cold, 1);
      return rec;
    }
  }
  uint32_t passed = held;
  if (len > FLOW_BUCKET_HOT_ENTRIES) {
    for (flow_record *rec = line.rec[FLOW_BUCKET_HOT_ENTRIES - 1]->next; rec != nullptr; rec = rec->next) {
      if (flow_key_equal(&rec->key, key)) {
        htable_stats.total_find += 1 + passed;
        return rec;
      }
      passed++;
    }
  }
  htable_stats.total_find += 1 + passed;
  return nullptr;
}
}  // namespace

flow_record *find_bucket_r(const flow_key *key, uint32_t *r_hash) {
  uint32_t hash = ordered_flow_key_hash(key);
  uint32_t bucket = hash & (flow_records_size - 1);
  if (r_hash != nullptr) *r_hash = bucket;
  return lookup_flow_record(key, bucket, flow_key_tag(key, hash));
}

void prefetch_flow_bucket(uint32_t hash) {
  if (flow_records_size == 0) return;
  __builtin_prefetch(&flow_bucket_index[hash & (flow_records_size - 1)]);
}

void prefetch_flow_candidates(uint32_t hash, uint32_t tag) {
  if (flow_records_size == 0) return;
  const flow_bucket_hot &line = flow_bucket_index[hash & (flow_records_size - 1)];
  uint32_t held = line.chain_len < FLOW_BUCKET_HOT_ENTRIES ? line.chain_len : FLOW_BUCKET_HOT_ENTRIES;
  for (uint32_t i = 0; i < held; i++) {
    if (line.tag[i] == tag) prefetch_record(line.rec[i]);
  }
}

flow_record *find_bucket(const flow_key *key) { return find_bucket_r(key, nullptr); }

flow_record *find_bucket_skip_iface(const flow_key *key) {
  uint32_t bucket = ordered_flow_key_hash(key) & (flow_records_size - 1);
  for (flow_record *rec = flow_bucket_head(bucket); rec != nullptr; rec = rec->next) {
    flow_key k = rec->key;
    k.iface_id = 0;
    if (memcmp(&k, key, sizeof k) == 0) return rec;
  }
  return nullptr;
}

void update_flow_record_socket_stats(const flow_key *key, const socket_statistics *ss) {
  if (key == nullptr || ss == nullptr || flow_records_size == 0) return;
  flow_record *rec = find_bucket_skip_iface(key);
  if (rec == nullptr) return;
  // All-zero statistics change nothing a record without a cold part would export.
  static const socket_statistics kNone = {};
  if (rec->cold == nullptr && memcmp(ss, &kNone, sizeof kNone) == 0) return;
  flow_record_cold *cold = flow_cold_part(rec);
  if (cold != nullptr) cold->ss = *ss;
}

namespace {
// The last record of a chain that has one: held in the line, or after its last entry. Chains longer
// than the line are few and short.
flow_record *flow_chain_tail(const flow_bucket_hot &line) {
  if (line.chain_len <= FLOW_BUCKET_HOT_ENTRIES) return line.rec[line.chain_len - 1];
  flow_record *rec = line.rec[FLOW_BUCKET_HOT_ENTRIES - 1];
  while (rec->next != nullptr) rec = rec->next;
  return rec;
}

void insert_tagged(flow_record *rec, uint32_t bucket, uint32_t tag, const struct timeval *tv)
    QRV_REQUIRES(flow_table_mutex) {
  htable_stats.total_inserts++;
  rec->next = nullptr;
  flow_bucket_hot &line = flow_bucket_index[bucket];
  if (line.chain_len != 0) {
    htable_stats.insert_collisions++;
    flow_chain_tail(line)->next = rec;
  }
  if (line.chain_len < FLOW_BUCKET_HOT_ENTRIES) {
    line.tag[line.chain_len] = tag;
    line.rec[line.chain_len] = rec;
  }
  line.chain_len++;
  // Converted as a flow_time keeps a time, so that it reads like the record's other times.
  flow_time start;
  start = *tv;
  rec->flow_start_time = timeval_usec(&start);
}
}  // namespace

flow_record *find_or_insert_flow_record(const flow_key *key, const struct timeval *tv, int *created) {
  uint32_t hash = ordered_flow_key_hash(key);
  return find_or_insert_hashed(key, hash, flow_key_tag(key, hash), tv, created);
}

flow_record *find_or_insert_hashed(const flow_key *key, uint32_t hash, uint32_t tag, const struct timeval *tv,
                                   int *created) {
  uint32_t bucket = hash & (flow_records_size - 1);
  flow_record *rec = lookup_flow_record(key, bucket, tag);
  *created = 0;
  if (rec != nullptr) return rec;
  if (flow_bucket_index[bucket].chain_len >= FLOW_CHAIN_MAX) {
    pkt_stat.chain_full++;
    return nullptr;
  }
  rec = alloc_flow_record(key);
  if (rec == nullptr) {
    pkt_stat.nomem++;
    return nullptr;
  }
  insert_tagged(rec, bucket, tag, tv);
  *created = 1;
  return rec;
}

void unlink_flow_record(uint32_t bucket, flow_record *prev, flow_record *rec) {
  if (prev != nullptr) prev->next = rec->next;
  flow_bucket_hot &line = flow_bucket_index[bucket];
  uint32_t held = line.chain_len < FLOW_BUCKET_HOT_ENTRIES ? line.chain_len : FLOW_BUCKET_HOT_ENTRIES;
  for (uint32_t i = 0; i < held; i++) {
    if (line.rec[i] != rec) continue;
    for (uint32_t j = i + 1; j < held; j++) {
      line.tag[j - 1] = line.tag[j];
      line.rec[j - 1] = line.rec[j];
    }
    if (line.chain_len > FLOW_BUCKET_HOT_ENTRIES) {
      // The record after the line moves into its last entry.
      flow_record *moved = line.rec[FLOW_BUCKET_HOT_ENTRIES - 2]->next;
      line.rec[FLOW_BUCKET_HOT_ENTRIES - 1] = moved;
      line.tag[FLOW_BUCKET_HOT_ENTRIES - 1] = flow_key_tag(&moved->key, ordered_flow_key_hash(&moved->key));
    } else {
      line.rec[held - 1] = nullptr;
      line.tag[held - 1] = 0;
    }
    break;
  }
  line.chain_len--;
  rec->next = nullptr;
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
  if (rec->cold != nullptr) {
    memset(reinterpret_cast<uint8_t *>(rec->cold) + FLOW_RECORD_COLD_INTERVAL_START, 0, FLOW_RECORD_COLD_INTERVAL_BYTES);
  }
  rec->highest_random_number_in_interval = -1;
  rec->active = 0;
}

void free_flow_record(flow_record *rec) {
  release_flow_record(rec);
  if (total_number_flows > 0) total_number_flows--;
}

uint64_t walk_flow_records(flow_record_visitor visit, void *arg) {
  uint64_t visited = 0;
  for (uint32_t bucket = 0; bucket < flow_records_size; bucket++) {
    flow_record *prev = nullptr;
    flow_record *rec = flow_bucket_head(bucket);
    while (rec != nullptr) {
      flow_record *next = rec->next;
      visited++;
      flow_walk_action action = visit(rec, arg);
      if (action == FLOW_WALK_FREE) {
        unlink_flow_record(bucket, prev, rec);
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

void calculate_flowlets_burst(flow_record *rec, const struct timeval *tv, uint32_t rx_bytes) {
  int64_t last_sec = rec->last_seen_tv.tv_sec;
  int64_t last_usec = rec->last_seen_tv.tv_usec;
  bool gap;
  if (tv->tv_sec == last_sec) {
    gap = last_usec + 1000 < tv->tv_usec;
  } else if (tv->tv_sec == last_sec + 1) {
    gap = last_usec + 1000 < tv->tv_usec + 1000000;
  } else {
    gap = true;
  }
  if (gap) rec->num_flowlets++;
  int64_t burst_sec = rec->current_burst_tv.tv_sec;
  int64_t burst_usec = rec->current_burst_tv.tv_usec;
  if (tv->tv_sec == burst_sec && tv->tv_usec / 1000 == burst_usec / 1000) {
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
