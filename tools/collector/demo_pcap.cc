// demo-pcap: writes a small capture file of made-up traffic for the demo (a TCP connection, a DNS
// query, pings and a few UDP flows), so the demo needs no live capture.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>

#include "pcap_writer.h"

namespace {

using namespace sensor_test;

// Parses dotted IPv4 text into a host-order value, which is what Ipv4Opts.src and dst take; text
// that does not parse leaves the zeroed address, 0.
uint32_t addr(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Builds one Ethernet/IPv4 frame stamped ts_us (microseconds) and appends it; tcp_flags and seq
// are used only for TCP, and payload is a byte count, not data.
void write_packet(PcapWriter &w, uint64_t ts_us, const char *src, const char *dst, uint8_t proto, uint16_t sport,
                  uint16_t dport, uint8_t tcp_flags, uint32_t seq, size_t payload) {
  Ipv4Opts ip;
  ip.src = addr(src);
  ip.dst = addr(dst);
  ip.proto = proto;
  Bytes l4;
  if (proto == IPPROTO_TCP) {
    TcpOpts t;
    t.sport = sport;
    t.dport = dport;
    t.seq = seq;
    t.flags = tcp_flags;
    t.payload = payload;
    l4 = Tcp(t);
  } else if (proto == IPPROTO_UDP) {
    // UDP payloads are filled with one repeated byte, so only their lengths matter to the demo.
    l4 = Udp(sport, dport, Bytes(payload, 0x61));
  } else {
    // For ICMP the two port arguments carry two 8-bit values for Icmp instead; the pings below
    // pass 8 for the request and 0 for the reply.
    l4 = Icmp(static_cast<uint8_t>(sport), static_cast<uint8_t>(dport), payload);
  }
  w.Add(ts_us, Frame(Ethernet(0x0800), Ipv4(ip, l4)));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: demo-pcap OUTPUT.pcap\n");
    return 2;
  }
  PcapWriter f(argv[1]);
  if (!f.ok()) {
    perror(argv[1]);
    return 1;
  }
  const uint8_t SYN = 0x02, ACK = 0x10, PSH = 0x08, FIN = 0x01;
  uint64_t t = 1700000000000000ull;
  // A web request: handshake, request, response, close.
  write_packet(f, t, "192.168.10.5", "93.184.216.34", IPPROTO_TCP, 51514, 443, SYN, 1000, 0);
  // Each SYN takes one sequence number, so the client's next segment starts at 1001 and the
  // server's at 5001.
  write_packet(f, t + 21000, "93.184.216.34", "192.168.10.5", IPPROTO_TCP, 443, 51514, SYN | ACK, 5000, 0);
  write_packet(f, t + 21500, "192.168.10.5", "93.184.216.34", IPPROTO_TCP, 51514, 443, ACK, 1001, 0);
  write_packet(f, t + 22000, "192.168.10.5", "93.184.216.34", IPPROTO_TCP, 51514, 443, PSH | ACK, 1001, 517);
  write_packet(f, t + 45000, "93.184.216.34", "192.168.10.5", IPPROTO_TCP, 443, 51514, PSH | ACK, 5001, 1400);
  // The client's FIN carries seq 1518 because its request of 517 bytes began at 1001 (1001 + 517).
  write_packet(f, t + 46000, "192.168.10.5", "93.184.216.34", IPPROTO_TCP, 51514, 443, FIN | ACK, 1518, 0);
  // The server's FIN carries seq 6401 because its 1400-byte response began at 5001.
  write_packet(f, t + 67000, "93.184.216.34", "192.168.10.5", IPPROTO_TCP, 443, 51514, FIN | ACK, 6401, 0);
  // A DNS query and its answer.
  write_packet(f, t + 100000, "192.168.10.5", "192.168.10.1", IPPROTO_UDP, 40123, 53, 0, 0, 33);
  write_packet(f, t + 103000, "192.168.10.1", "192.168.10.5", IPPROTO_UDP, 53, 40123, 0, 0, 49);
  // Lookups of a few more names.
  for (int i = 0; i < 6; i++) {
    // Each lookup gets its own source port 17 apart, 40200 to 40285, so every query/answer pair is
    // a separate flow.
    uint16_t port = static_cast<uint16_t>(40200 + 17 * i);
    // Queries go out 2 ms apart, from t + 110 ms to t + 120 ms, with each answer 0.9 ms after its
    // query.
    uint64_t at = t + 110000 + 2000u * static_cast<uint64_t>(i);
    write_packet(f, at, "192.168.10.5", "192.168.10.1", IPPROTO_UDP, port, 53, 0, 0, 30 + static_cast<size_t>(i));
    write_packet(f, at + 900, "192.168.10.1", "192.168.10.5", IPPROTO_UDP, 53, port, 0, 0, 80 + static_cast<size_t>(i));
  }
  // Pings.
  for (int i = 0; i < 3; i++) {
    // Three echo pairs 300 ms apart (t + 200, 500 and 800 ms), each answered 0.4 ms later.
    write_packet(f, t + 200000 + 300000u * static_cast<uint64_t>(i), "192.168.10.5", "192.168.10.1", IPPROTO_ICMP, 8,
                 0, 0, 0, 56);
    write_packet(f, t + 200400 + 300000u * static_cast<uint64_t>(i), "192.168.10.1", "192.168.10.5", IPPROTO_ICMP, 0,
                 0, 0, 0, 56);
  }
  // A later second: NTP and a syslog datagram.
  write_packet(f, t + 1500000, "192.168.10.5", "192.168.10.123", IPPROTO_UDP, 123, 123, 0, 0, 48);
  write_packet(f, t + 1600000, "192.168.10.5", "192.168.10.200", IPPROTO_UDP, 49152, 514, 0, 0, 120);
  return 0;
}
