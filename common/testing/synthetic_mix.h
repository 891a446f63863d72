// A synthetic packet mix for the sensor benchmarks and the replay output test: TCP, UDP and IPv6
// frames over many flows.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "pcap_writer.h"

namespace sensor_bench {

using sensor_test::Bytes;

// Frame number `i` of flow `flow` (both directions alternate); `wire` receives the wire length.
inline Bytes MixFrame(uint32_t flow, uint32_t i, uint32_t *wire) {
  using namespace sensor_test;
  uint32_t kind = flow % 10;  // 7 TCP, 2 UDP, 1 IPv6 TCP
  bool reverse = (i & 1) != 0;
  uint32_t client = ip4(10, static_cast<uint8_t>(flow >> 16), static_cast<uint8_t>(flow >> 8), static_cast<uint8_t>(flow));
  uint32_t server = ip4(192, 168, static_cast<uint8_t>(flow % 7), 10);
  uint16_t cport = static_cast<uint16_t>(20000 + flow % 40000);
  uint16_t sport = kind < 7 ? 443 : (kind < 9 ? 53 : 80);
  size_t payload = (i < 2 || i % 3 == 0) ? 0 : (i % 3 == 1 ? 120 : 1200);  // no data on SYN and SYN-ACK
  TcpOpts t;
  t.sport = reverse ? sport : cport;
  t.dport = reverse ? cport : sport;
  t.flags = i == 0 ? 0x02 : (i == 1 ? 0x12 : 0x18);
  t.seq = 1000 + i * 1200;
  t.ack = 5000 + i;
  t.payload = payload;
  Bytes frame;
  if (kind == 9) {
    Ipv6Opts o;
    o.src_last = static_cast<uint8_t>(reverse ? 2 : flow);
    o.dst_last = static_cast<uint8_t>(reverse ? flow : 2);
    frame = Frame(Ethernet(0x86DD), Ipv6(o, {}, Tcp(t)));
  } else {
    Ipv4Opts ip;
    ip.src = reverse ? server : client;
    ip.dst = reverse ? client : server;
    if (kind < 7) {
      ip.proto = 6;
      frame = Frame(Ethernet(0x0800), Ipv4(ip, Tcp(t)));
    } else {
      ip.proto = 17;
      frame = Frame(Ethernet(0x0800), Ipv4(ip, Udp(t.sport, t.dport, Bytes(payload / 4 + 20, 0))));
    }
  }
  *wire = static_cast<uint32_t>(frame.size());
  return frame;
}

// The replay capture: `flows` flows of `per_flow` packets each, `live` of them open at a time and
// their packets interleaved at random, one packet every 10 µs from `start` (µs), frames cut to a
// 128-byte snapshot. Returns the packets written.
inline uint64_t WriteMixCapture(sensor_test::PcapWriter &w, uint32_t flows, uint32_t per_flow, uint32_t live,
                                uint64_t start = 1700000000000000ull) {
  std::mt19937 rng(11);
  std::vector<uint32_t> slot_flow(live), slot_sent(live, 0);
  uint32_t next_flow = 0;
  for (uint32_t s = 0; s < live; s++) slot_flow[s] = next_flow++;
  uint64_t t = start;
  uint64_t written = 0;
  uint32_t open = live;
  while (open > 0) {
    uint32_t s = rng() % live;
    if (slot_sent[s] == per_flow) continue;
    uint32_t wire = 0;
    Bytes frame = MixFrame(slot_flow[s], slot_sent[s], &wire);
    if (frame.size() > 128) frame.resize(128);
    w.Add(t, frame, wire);
    t += 10;  // 100,000 packets per second of capture time
    written++;
    if (++slot_sent[s] == per_flow) {
      if (next_flow < flows) {
        slot_flow[s] = next_flow++;
        slot_sent[s] = 0;
      } else {
        open--;
      }
    }
  }
  return written;
}

}  // namespace sensor_bench
