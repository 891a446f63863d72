// Per packet: parse plus flow-table update (with the table lock), over a synthetic mix at
// 100,000 live flows. Second argument: packets of one flow direction in a row (1: every packet hits
// a random record, the worst case for the caches; 4: short trains, as TCP windows send them). Third:
// 1 reads ahead as the capture-file reader does (keys hashed eight at a time, the bucket line of
// the packet after next, the records of the next one, the packet parsed once), 0 handles each packet alone. Fourth:
// 1 tracks data flowlets (which gives most TCP records a cold part), 0 as configured by default.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sensor/common/flow_table.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "synthetic_mix.h"

namespace {

// Frames lie one after another in one buffer, as in a capture ring or a file read buffer.
struct Packet {
  size_t offset;
  pcap_pkthdr_ext hdr;
};

// What the read-ahead knows of a frame, kept in a ring as small as the capture-file reader's.
struct Ahead {
  ip_ctx parsed;
  uint32_t hash;
  uint32_t tag;
  int hashed;
};
constexpr size_t kAheadRing = 16;

void BM_ParseAndUpdate(benchmark::State &state) {
  const uint32_t flows = static_cast<uint32_t>(state.range(0));
  const uint32_t train = static_cast<uint32_t>(state.range(1));
  const bool read_ahead = state.range(2) != 0;
  const bool flowlets = state.range(3) != 0;
  log_output = 0;
  sensor_conf.drop_special_flows = 1;
  sensor_conf.enable_data_flowlet_track = flowlets ? 1 : 0;
  sensor_conf.flowlet_grace_period = 1000;
  sensor_conf.tcp_seq_guess_threshold = 5000000;
  init_flow_table(65536, 300);
  // Half the flows in each direction: `flows` records in all.
  // Each flow: 4 packets per direction (8 in all); shuffled in units of `train` packets.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> units;
  for (uint32_t f = 0; f < flows / 2; f++) {
    for (uint32_t dir = 0; dir < 2; dir++) {
      std::vector<std::pair<uint32_t, uint32_t>> unit;
      for (uint32_t k = 0; k < 4; k++) {
        unit.emplace_back(f, dir + 2 * k);
        if (unit.size() == train) {
          units.push_back(unit);
          unit.clear();
        }
      }
      if (!unit.empty()) units.push_back(unit);
    }
  }
  std::mt19937 rng(7);
  std::shuffle(units.begin(), units.end(), rng);
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (flow, packet number)
  for (const auto &unit : units) order.insert(order.end(), unit.begin(), unit.end());
  std::vector<Packet> packets;
  std::vector<uint8_t> buffer;
  for (const auto &[f, i] : order) {
    uint32_t wire = 0;
    sensor_test::Bytes frame = sensor_bench::MixFrame(f, i, &wire);
    if (frame.size() > 160) frame.resize(160);  // the default snapshot length
    Packet p;
    p.offset = buffer.size();
    p.hdr = {};
    p.hdr.hdr.caplen = static_cast<uint32_t>(frame.size());
    p.hdr.hdr.len = wire;
    buffer.insert(buffer.end(), frame.begin(), frame.end());
    packets.push_back(p);
  }
  flow_attribute attr = {0, 1};
  long usec = 0;
  for (Packet &p : packets) {  // every flow exists before timing starts
    p.hdr.hdr.ts = {1700000000, usec++ % 1000000};
    process_pkt_into_flows(buffer.data() + p.offset, &p.hdr, &attr);
  }
  size_t at = 0;
  const size_t n = packets.size();
  Ahead ring[kAheadRing] = {};
  size_t seq = 0;        // packets handled so far; packets[at] has ring[seq % kAheadRing]
  size_t hashed_to = 0;  // packets [at, at + hashed_to) have their keys hashed
  for (auto _ : state) {
    Packet &p = packets[at];
    p.hdr.hdr.ts.tv_usec = (p.hdr.hdr.ts.tv_usec + 1500) % 1000000;
    Ahead &cur = ring[seq % kAheadRing];
    const Ahead &next = ring[(seq + 1) % kAheadRing];
    const Ahead &after = ring[(seq + 2) % kAheadRing];
    if (read_ahead && hashed_to < 3) {
      // Eight more, their keys hashed together, as the capture-file reader does.
      const flow_key *keys[8];
      for (size_t i = 0; i < 8; i++) {
        const Packet &q = packets[(at + hashed_to + i) % n];
        Ahead &a = ring[(seq + hashed_to + i) % kAheadRing];
        a.hashed = parse_frame_ahead(buffer.data() + q.offset, q.hdr.hdr.caplen, attr.iface_id, &a.parsed) == 0;
        keys[i] = &a.parsed.key;
      }
      uint32_t hashes[8];
      ordered_flow_key_hash_x8(keys, hashes);
      for (size_t i = 0; i < 8; i++) {
        Ahead &a = ring[(seq + hashed_to + i) % kAheadRing];
        a.hash = hashes[i];
        a.tag = flow_key_tag(&a.parsed.key, hashes[i]);
      }
      hashed_to += 8;
    }
    lock_flow_table();
    if (after.hashed) prefetch_flow_bucket(after.hash);
    if (next.hashed) prefetch_flow_candidates(next.hash, next.tag);
    if (cur.hashed) {
      benchmark::DoNotOptimize(process_parsed_frame(&cur.parsed, &p.hdr, &attr, cur.hash, cur.tag));
    } else {
      benchmark::DoNotOptimize(process_pkt_into_flows(buffer.data() + p.offset, &p.hdr, &attr));
    }
    unlock_flow_table();
    cur.hashed = 0;  // the slot is the read-ahead's again
    seq++;
    if (++at == n) at = 0;
    if (hashed_to != 0) hashed_to--;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["flows"] = total_number_flows;
  state.counters["nomem"] = static_cast<double>(pkt_stat.nomem);
  destroy_flow_table();
}
BENCHMARK(BM_ParseAndUpdate)
    ->Args({1000, 1, 0, 1})
    ->Args({100000, 1, 0, 1})
    ->Args({100000, 4, 0, 1})
    ->Args({100000, 1, 1, 1})
    ->Args({100000, 4, 1, 1})
    ->Args({100000, 1, 1, 0});

// The read-ahead's key hash, per key: one key at a time, or eight at once.
void BM_KeyHash(benchmark::State &state) {
  const bool eight = state.range(0) == 8;
  std::vector<flow_key> keys(1024);
  std::mt19937 rng(3);
  for (flow_key &k : keys) {
    k = {};
    k.key_type = KEY_TYPE_IPV4;
    k.proto = 6;
    k.src_port = static_cast<uint16_t>(rng());
    k.dst_port = 443;
    k.ipv4.src_ip = rng();
    k.ipv4.dst_ip = rng();
  }
  uint32_t sum = 0;
  size_t at = 0;
  for (auto _ : state) {
    if (eight) {
      const flow_key *lanes[8];
      for (int i = 0; i < 8; i++) lanes[i] = &keys[at + i];
      uint32_t hashes[8];
      ordered_flow_key_hash_x8(lanes, hashes);
      for (uint32_t h : hashes) sum += h;
    } else {
      for (int i = 0; i < 8; i++) sum += ordered_flow_key_hash(&keys[at + i]);
    }
    at = (at + 8) % keys.size();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_KeyHash)->Arg(1)->Arg(8);

}  // namespace
