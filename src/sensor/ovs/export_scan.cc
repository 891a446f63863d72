// Flow export, the table scan: under the table lock every active record is encoded into the export
// area, its interval counters cleared, and every record aged; expired ones are unlinked and freed.
#include <netinet/in.h>

#include <cstddef>
#include <cstring>

#include "sensor/common/cpulimit.h"
#include "sensor/common/dropped_flows.h"
#include "sensor/common/flow_table.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/ovs/export_internal.h"

namespace {

constexpr uint8_t kTcpFlagRst = 0x04;

// Scan counters; the export thread (or the capture-file reader) alone runs passes.
int cpu_limit_cnt = 0;
uint32_t s_ss_counter = 1;
uint64_t s_total_exported_pkts = 0;
uint64_t s_total_exported_bytes = 0;
uint64_t s_prev_refused = 0;  // pkt_stat.nomem + chain_full at the previous pass

struct scan_state {
  uint8_t *window;     // the area, or the window of it that is being filled
  uint8_t *out;        // where the next record's entry goes
  const uint8_t *end;  // of the window
  size_t pass_left;    // bytes of the pass's area not yet used
  uint32_t in_window;  // records in the window
  export_window_flush flush;
  uint32_t capacity;   // records the area is sized for
  timeval tv;
  uint32_t bucket;  // of the record being visited
  uint32_t scanned;
  uint32_t exported;
  uint32_t inactive;
  uint32_t skipped;
  uint32_t left;  // active records not encoded for lack of room
  uint32_t tcp;
  uint32_t udp;
  int debug;
};

}  // namespace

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

bool export_pid_lookup_allowed(void) {
  // As the coming scan's first step leaves the count: none near the CPU limit and for 29 passes after.
  return conf_load(sensor_conf.enable_pid_lookup) && !near_cpu_limit() && cpu_limit_cnt <= 1;
}

namespace {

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

flow_walk_action scan_record(flow_record *rec, void *arg) QRV_REQUIRES(flow_table_mutex) {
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
      size_t room = static_cast<size_t>(st->end - st->out);
      if (st->pass_left < room) room = st->pass_left;
      if (st->exported >= st->capacity || room < sizeof(export_entry_head) + FLOW_INFO_MAX_BYTES) {
        pr_level(LOG_LVL_DEBUG, "Not enough space: %u vs. %u\n", static_cast<unsigned>(room),
                 static_cast<unsigned>(sizeof(export_entry_head) + FLOW_INFO_MAX_BYTES));
        return FLOW_WALK_NEXT_BUCKET;
      }
      if (conf_load(sensor_conf.enable_data_flowlet_track) && rec->cold != nullptr) {
        rec->cold->flowlet_last_exported = rec->cold->flowlet_end_time;
      }
      // Encoded now, the record needs no copy: it may be cleared or freed at once. An expiring
      // record's interval is over, so its flags count as cleared.
      uint8_t *body = st->out + sizeof(export_entry_head);
      uint8_t *body_end = encode_flow_info(*rec, st->tv, body);
      export_entry_head head{st->bucket, static_cast<uint32_t>(body_end - body)};
      memcpy(st->out, &head, sizeof(head));
      st->pass_left -= static_cast<size_t>(body_end - st->out);
      st->out = body_end;
      st->in_window++;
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

// Whether rec is one that a pass encodes: active and not skipped.
bool wants_export(flow_record *rec) QRV_REQUIRES(flow_table_mutex) {
  check_collector_flow(rec);
  return rec->active && rec->ignored_export != FLOW_EXPORT_SKIPPED;
}

// A prefetch the optimiser keeps: a loop of plain prefetch hints has no effect it must preserve.
inline void prefetch_line(const char *p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*p));
#else
  __builtin_prefetch(p);
#endif
}

// What every visit reads (activity, aging, export check, protocol, chain) sits in one line of the
// record; the others, with the interval's counters and the rest of the key, matter only to an active
// record, which is encoded and cleared. Most records of a pass are inactive: one line each.
constexpr size_t kAgingLineAt = 128;
constexpr bool in_aging_line(size_t offset, size_t bytes) {
  return offset >= kAgingLineAt && offset + bytes <= kAgingLineAt + 64;
}
static_assert(in_aging_line(offsetof(flow_record, active), 1) && in_aging_line(offsetof(flow_record, timeout), 2) &&
                  in_aging_line(offsetof(flow_record, ignored_export), sizeof(dropped_flows_state)) &&
                  in_aging_line(offsetof(flow_record, next), 8) &&
                  in_aging_line(offsetof(flow_record, key) + offsetof(flow_key, proto), 1),
              "the aging fields share one line");
static_assert(FLOW_RECORD_INTERVAL_BYTES <= kAgingLineAt, "the interval's counters come before it");

void prefetch_lines(const void *p, size_t from, size_t to) {
  const char *c = static_cast<const char *>(p);
  for (size_t at = from; at < to; at += 64) prefetch_line(c + at);
}

// The window's records to its flush, and the window empty again.
void flush_window(scan_state *st) QRV_REQUIRES(flow_table_mutex) {
  if (st->in_window == 0) return;
  st->flush(st->window, st->in_window);
  st->out = st->window;
  st->in_window = 0;
}

// The scan proper: every bucket, every record in chain order; expired records are unlinked and
// freed. The lock is given up between buckets now and then, so the packet path waits little.
void scan_flow_table(scan_state *st) QRV_REQUIRES(flow_table_mutex) {
  // Buckets go in order but their records sit anywhere in the pool: the bucket lines a few buckets
  // ahead name their records, whose aging line is fetched while the current ones are handled.
  // Halfway there, those lines tell which records are active: their other lines and cold parts follow.
  constexpr uint32_t kLineAhead = 24;
  constexpr uint32_t kPrefetchAhead = 8;
  constexpr uint32_t kActiveAhead = 4;
  // Nothing to read: an empty table's pass (at start, a replay's last one) faults in no page of
  // the bucket index, whose megabytes of zero pages were a large share of the start-up CPU.
  if (total_number_flows == 0) return;
  for (uint32_t bucket = 0; bucket < flow_records_size; bucket++) {
    if (bucket != 0 && bucket % EXPORT_SCAN_BUCKETS_PER_HOLD == 0) yield_flow_table();
    // The bucket lines themselves, early enough that naming the records ahead does not wait.
    if (bucket + kLineAhead < flow_records_size) {
      prefetch_line(reinterpret_cast<const char *>(&flow_bucket_index[bucket + kLineAhead]));
    }
    if (bucket + kPrefetchAhead < flow_records_size) {
      const flow_bucket_hot &ahead = flow_bucket_index[bucket + kPrefetchAhead];
      uint32_t held = ahead.chain_len < FLOW_BUCKET_HOT_ENTRIES ? ahead.chain_len : FLOW_BUCKET_HOT_ENTRIES;
      for (uint32_t i = 0; i < held; i++) prefetch_line(reinterpret_cast<const char *>(ahead.rec[i]) + kAgingLineAt);
    }
    if (bucket + kActiveAhead < flow_records_size) {
      const flow_bucket_hot &ahead = flow_bucket_index[bucket + kActiveAhead];
      uint32_t held = ahead.chain_len < FLOW_BUCKET_HOT_ENTRIES ? ahead.chain_len : FLOW_BUCKET_HOT_ENTRIES;
      for (uint32_t i = 0; i < held; i++) {
        const flow_record *rec = ahead.rec[i];
        if (!rec->active) continue;
        prefetch_lines(rec, 0, kAgingLineAt);
        prefetch_lines(rec, kAgingLineAt + 64, sizeof(flow_record));
        if (rec->cold != nullptr) prefetch_lines(rec->cold, 0, sizeof(flow_record_cold));
      }
    }
    // An empty bucket's line says so: its head pointer is not read, so a sparse table's head array
    // stays untouched.
    if (flow_bucket_index[bucket].chain_len == 0) continue;
    if (st->flush != nullptr && static_cast<size_t>(st->end - st->out) < EXPORT_WINDOW_MIN_BYTES) {
      flush_window(st);
    }
    st->bucket = bucket;
    flow_record *prev = nullptr;
    flow_record *rec = flow_bucket_head(bucket);
    while (rec != nullptr) {
      flow_record *next = rec->next;
      flow_walk_action action = scan_record(rec, st);
      if (action == FLOW_WALK_FREE) {
        unlink_flow_record(bucket, prev, rec);
        free_flow_record(rec);
      } else if (action == FLOW_WALK_NEXT_BUCKET) {
        // No room: this record and the chain's others wait for the next pass.
        for (; rec != nullptr; rec = rec->next) st->left += wants_export(rec);
        break;
      } else {
        prev = rec;
      }
      rec = next;
    }
  }
}

}  // namespace

int socket_stats_pass_due(void) {
  uint32_t ss_interval = conf_load(sensor_conf.ss_calc_interval);
  return ss_interval != 0 && s_ss_counter >= ss_interval && !near_cpu_limit();
}

uint32_t export_flow_records(uint8_t *buf, size_t buf_size, uint32_t *exported, int debug, struct timeval tv,
                             const export_window *window) {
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
  // New flows the table refused (record cap or full chain) are lost to the export: say so each pass.
  uint64_t refused = pkt_stat.nomem + pkt_stat.chain_full;
  if (refused != s_prev_refused) {
    pr_level(LOG_LVL_WARN, "%lu packets of new flows not recorded since the last export (flow table full)\n",
             static_cast<unsigned long>(refused - s_prev_refused));
    s_prev_refused = refused;
  }
  uint64_t suppressed = log_limit_next_interval();
  if (suppressed != 0) {
    pr_level(LOG_LVL_WARN, "%lu repeated packet log lines suppressed\n", static_cast<unsigned long>(suppressed));
  }
  scan_state st{};
  if (buf == nullptr) buf_size = 0;
  size_t pass_bytes = buf_size;
  if (window != nullptr && buf_size >= EXPORT_WINDOW_MIN_BYTES) {
    pass_bytes = window->pass_bytes;
    st.flush = window->flush;
  }
  st.capacity = static_cast<uint32_t>(pass_bytes / EXPORT_ENTRY_BYTES);
  st.pass_left = pass_bytes;
  st.window = buf;
  st.out = buf;
  st.end = buf + buf_size;
  st.tv = tv;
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
  if (st.left != 0) {
    pr_level(LOG_LVL_WARN, "flow records needs more than %lu bytes to export\n", static_cast<unsigned long>(pass_bytes));
  }
  if (st.flush != nullptr) flush_window(&st);
  // The packet path borrows a flow's pid a limited number of times per interval.
  pid_lookup_counter = 0;
  if (exported != nullptr) {
    *exported = st.exported;
  }
  // Not num_active_flows: the packet path makes records active again behind the scan whenever
  // the scan lets it in, and those are the next pass's as usual.
  return st.left;
}
