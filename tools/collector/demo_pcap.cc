// demo-pcap: writes a small capture file of made-up traffic for the demo (a TCP connection, a DNS
// query, pings and a few UDP flows), so the demo needs no live capture.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

void write_packet(FILE *f, uint64_t ts_us, const char *src, const char *dst, uint8_t proto, uint16_t sport,
                  uint16_t dport, uint8_t tcp_flags, uint32_t seq, size_t payload) {
  std::vector<uint8_t> frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
  size_t l4 = proto == IPPROTO_TCP ? 20 : 8;
  uint16_t total = static_cast<uint16_t>(20 + l4 + payload);
  uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1, 0x40, 0, 64, proto};
  inet_pton(AF_INET, src, ip + 12);
  inet_pton(AF_INET, dst, ip + 16);
  frame.insert(frame.end(), ip, ip + 20);
  std::vector<uint8_t> t(l4, 0);
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  if (proto == IPPROTO_TCP) {
    for (int i = 0; i < 4; i++) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[12] = 0x50;
    t[13] = tcp_flags;
    t[14] = 0xfa;
  } else if (proto == IPPROTO_UDP) {
    uint16_t len = static_cast<uint16_t>(8 + payload);
    t[4] = static_cast<uint8_t>(len >> 8);
    t[5] = static_cast<uint8_t>(len);
  }
  frame.insert(frame.end(), t.begin(), t.end());
  frame.insert(frame.end(), payload, 0x61);
  uint32_t rec[4] = {static_cast<uint32_t>(ts_us / 1000000), static_cast<uint32_t>(ts_us % 1000000),
                     static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
  fwrite(rec, sizeof(rec), 1, f);
  fwrite(frame.data(), frame.size(), 1, f);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: demo-pcap OUTPUT.pcap\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "wb");
  if (f == nullptr) {
    perror(argv[1]);
    return 1;
  }
  const uint32_t header[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 1};
  fwrite(header, sizeof(header), 1, f);
  const uint8_t SYN = 0x02, ACK = 0x10, PSH = 0x08, FIN = 0x01;
  uint64_t t = 1700000000000000ull;
  // A web request: handshake, request, response, close.
  write_packet(f, t, "192.168.10.5", "93.184.216.34", IPPROTO_TCP, 51514, 443, SYN, 1000, 0);
  write_packet(f, t + 21000, "93.184.216.34", "192.168.10.5", IPPROTO_TCP, 443, 51514, SYN | ACK, 5000, 0);
  write_packet(f, t + 21500, "192.168.10.5", "93.184.216.34", IPPROTO_TCP, 51514, 443, ACK, 1001, 0);
  write_packet(f, t + 22000, "192.168.10.5", "93.184.216.34", IPPROTO_TCP, 51514, 443, PSH | ACK, 1001, 517);
  write_packet(f, t + 45000, "93.184.216.34", "192.168.10.5", IPPROTO_TCP, 443, 51514, PSH | ACK, 5001, 1400);
  write_packet(f, t + 46000, "192.168.10.5", "93.184.216.34", IPPROTO_TCP, 51514, 443, FIN | ACK, 1518, 0);
  write_packet(f, t + 67000, "93.184.216.34", "192.168.10.5", IPPROTO_TCP, 443, 51514, FIN | ACK, 6401, 0);
  // A DNS query and its answer.
  write_packet(f, t + 100000, "192.168.10.5", "192.168.10.1", IPPROTO_UDP, 40123, 53, 0, 0, 33);
  write_packet(f, t + 103000, "192.168.10.1", "192.168.10.5", IPPROTO_UDP, 53, 40123, 0, 0, 49);
  // Lookups of a few more names.
  for (int i = 0; i < 6; i++) {
    uint16_t port = static_cast<uint16_t>(40200 + 17 * i);
    uint64_t at = t + 110000 + 2000u * static_cast<uint64_t>(i);
    write_packet(f, at, "192.168.10.5", "192.168.10.1", IPPROTO_UDP, port, 53, 0, 0, 30 + static_cast<size_t>(i));
    write_packet(f, at + 900, "192.168.10.1", "192.168.10.5", IPPROTO_UDP, 53, port, 0, 0, 80 + static_cast<size_t>(i));
  }
  // Pings.
  for (int i = 0; i < 3; i++) {
    write_packet(f, t + 200000 + 300000u * static_cast<uint64_t>(i), "192.168.10.5", "192.168.10.1", IPPROTO_ICMP, 8,
                 0, 0, 0, 56);
    write_packet(f, t + 200400 + 300000u * static_cast<uint64_t>(i), "192.168.10.1", "192.168.10.5", IPPROTO_ICMP, 0,
                 0, 0, 0, 56);
  }
  // A later second: NTP and a syslog datagram.
  write_packet(f, t + 1500000, "192.168.10.5", "192.168.10.123", IPPROTO_UDP, 123, 123, 0, 0, 48);
  write_packet(f, t + 1600000, "192.168.10.5", "192.168.10.200", IPPROTO_UDP, 49152, 514, 0, 0, 120);
  fclose(f);
  return 0;
}
