// A synthetic packet mix for the sensor benchmarks: TCP, UDP, ICMP and IPv6 frames over many flows.
#pragma once
#include <cstdint>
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

}  // namespace sensor_bench
