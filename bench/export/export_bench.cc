// Export benchmarks: a whole pass (the scan encoding every record, then the collector batches), and
// the longest hold of the flow-table lock during a pass as a packet thread waiting for it sees it.
// The collector is a loopback channel, so sending costs little and the encoding is measured.
#include "flow_info.pb.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sensor/common/collector.h"
#include "sensor/common/dropped_flows.h"
#include "sensor/common/flow_table.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/common/sensor_config.h"
#include "alloc_count.h"
#include "flow_lock_probe.h"


namespace {

bool setup_once() {
  static bool done = [] {
    init_sensor_config();
    sensor_conf.hostname = strdup("bench-host");
    sensor_conf.sensor_id = strdup("bench-sensor");
    build_hostname_id();
    sensor_conf.pcap_file = strdup("bench.pcap");  // no export thread
    sensor_conf.export_size = 65536;
    init_proto_export();
    dropped_flows_ht_init();
    conf_collector_url("udp://127.0.0.1:5555", COLLECTOR_TARGET_FLOW);
    return true;
  }();
  return done;
}

void fill_record(flow_record *r, uint32_t i) {
  r->key.key_type = KEY_TYPE_IPV4;
  r->key.proto = (i % 3 == 0) ? IPPROTO_UDP : IPPROTO_TCP;
  r->key.eth_type = 0x0800;
  r->key.src_port = static_cast<uint16_t>(1024 + i % 50000);
  r->key.dst_port = 443;
  r->key.ipv4.src_ip = htonl(0x0a000000u + i);
  r->key.ipv4.dst_ip = htonl(0xc0a80001u);
  r->tx_pkts = 10 + i % 100;
  r->txBytes = 1500 * r->tx_pkts;
  r->first_seen_tv = timeval{1700000000, 1000};
  r->last_seen_tv = timeval{1700000000, 900000};
  r->flow_start_time = 1699999990000000u;
  r->current_burst = 3000;
  r->max_burst = 4500;
  r->num_flowlets = 3;
  r->last_cached_ttl = 64;
  r->packet_length_bins = 0x41;
  r->tcp_tx_stats.tcp_flags_count[TCP_FLAG_ACK_BIT] = r->tx_pkts;
  r->tcp_tx_stats.seq_no = i * 7919u;
  r->tcp_tx_stats.ack_no = i * 104729u;
  r->tcp_tx_stats.receive_window_bins = 0x10;
  r->pid = 0;
}

// Fills the table with n active records (as a pass finds them); how many went in.
uint32_t fill_table(uint32_t n, const timeval &tv) {
  uint32_t records = 0;
  lock_flow_table();
  for (uint32_t i = 0; i < n; i++) {
    flow_record tmp{};
    fill_record(&tmp, i);
    int created = 0;
    flow_record *r = find_or_insert_flow_record(&tmp.key, &tv, &created);
    if (r == nullptr) break;
    fill_record(r, i);
    r->active = 1;
    // Client directions of TCP flows have timed their handshake, as on a real mix.
    if (r->key.proto == IPPROTO_TCP && i % 2 == 0) {
      r->tcp_handshake_usec = 1500;
      r->handshake_timed = 1;
      r->tcp_syn_only_count = 1;
    }
    records++;
  }
  num_active_flows = records;
  unlock_flow_table();
  return records;
}

// One export pass over n active records: scan, encoding and batches. With that many records every
// one is aged out in the pass, so the table is refilled before each pass.
void BM_ExportPass(benchmark::State &state) {
  setup_once();
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  init_flow_table(65536, 5);
  timeval tv{1700000000, 0};
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill_table(n, tv);
    uint64_t before = qrv_test::allocations.load();
    state.ResumeTiming();
    export_and_send(tv, 0);
    state.PauseTiming();
    allocs += qrv_test::allocations.load() - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["allocs_per_record"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * n);
  destroy_flow_table();
}
BENCHMARK(BM_ExportPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The scan of a pass under the table lock while a packet thread takes the lock over and over: the
// longest wait that thread sees is the longest single hold (the bound is 20 ms at 100,000 records).
void BM_ExportScanUnderLock(benchmark::State &state) {
  setup_once();
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  init_flow_table(65536, 5);
  timeval tv{1700000000, 0};
  std::vector<uint8_t> area(export_area_size(EXPORT_SNAPSHOTS));
  double worst_wait_ms = 0;
  double worst_pass_ms = 0;
  uint32_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    records = fill_table(n, tv);
    qrv_test::FlowLockWaitProbe packets;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    uint32_t exported = 0;
    lock_flow_table();
    export_flow_records(area.data(), area.size(), &exported, 0, tv);
    unlock_flow_table();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    double wait_ms = packets.Stop();
    state.ResumeTiming();
    if (ms > worst_pass_ms) worst_pass_ms = ms;
    if (wait_ms > worst_wait_ms) worst_wait_ms = wait_ms;
    benchmark::DoNotOptimize(exported);
  }
  state.counters["records"] = records;
  state.counters["worst_pass_ms"] = worst_pass_ms;
  state.counters["worst_lock_wait_ms"] = worst_wait_ms;
  destroy_flow_table();
}
BENCHMARK(BM_ExportScanUnderLock)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
