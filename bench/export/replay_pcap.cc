// export_replay_pcap: writes a capture for the replay benchmark: N packets over F TCP and UDP flows,
// about W flows live at a time, 10 us apart (so a million packets span ten export passes).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Writes a classic pcap file: a six-word global header in host byte order, then one record header
// and Ethernet/IPv4 frame per packet. Each packet's flow, direction and protocol follow from its
// index alone, and one frame buffer is rewritten in place for every packet.
int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: export_replay_pcap OUT PACKETS FLOWS LIVE\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "wb");
  if (f == nullptr) {
    perror(argv[1]);
    return 1;
  }
  uint64_t packets = strtoull(argv[2], nullptr, 10);
  uint64_t flows = strtoull(argv[3], nullptr, 10);
  uint64_t live = strtoull(argv[4], nullptr, 10);
  // A zero flow or live count would divide by zero below, and live above flows would put one flow
  // in the window twice.
  if (flows == 0 || live == 0 || live > flows) return 2;
  const uint32_t header[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 1};
  fwrite(header, sizeof(header), 1, f);
  uint64_t per_flow = packets / flows + 1;
  std::vector<uint8_t> frame(14 + 20 + 20 + 64, 0);
  frame[12] = 0x08;
  uint64_t t = 1700000000000000ull;
  for (uint64_t i = 0; i < packets; i++) {
    // The window of live flows slides forward as packets go by.
    uint64_t base = (i / (per_flow * live)) * live;
    uint64_t flow = (base + i % live) % flows;
    bool tcp = flow % 4 != 0;
    // Each sweep over the window flips direction, so alternate packets of a flow are replies with
    // addresses and ports swapped.
    bool reply = (i / live) % 2 == 1;
    size_t l4 = tcp ? 20 : 8;
    size_t payload = 64;
    uint16_t total = static_cast<uint16_t>(20 + l4 + payload);
    uint8_t *ip = frame.data() + 14;
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;
    ip[9] = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    uint32_t client = htonl(0x0a000000u + static_cast<uint32_t>(flow / 1000));
    uint32_t server = htonl(0xc0a80000u + static_cast<uint32_t>(flow % 1000));
    uint32_t src = reply ? server : client, dst = reply ? client : server;
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    uint8_t *l4p = ip + 20;
    uint16_t cport = static_cast<uint16_t>(10000 + flow % 50000), sport = tcp ? 443 : 53;
    uint16_t sp = reply ? sport : cport, dp = reply ? cport : sport;
    l4p[0] = static_cast<uint8_t>(sp >> 8);
    l4p[1] = static_cast<uint8_t>(sp);
    l4p[2] = static_cast<uint8_t>(dp >> 8);
    l4p[3] = static_cast<uint8_t>(dp);
    if (tcp) {
      l4p[7] = static_cast<uint8_t>(i);
      l4p[12] = 0x50;
      l4p[13] = 0x18;
      l4p[14] = 0x20;
    } else {
      l4p[4] = 0;
      l4p[5] = static_cast<uint8_t>(8 + payload);
    }
    uint32_t len = static_cast<uint32_t>(14 + 20 + l4 + payload);
    // Record header: seconds, microseconds, then captured and wire length, equal since frames are
    // written whole.
    uint32_t rec[4] = {static_cast<uint32_t>(t / 1000000), static_cast<uint32_t>(t % 1000000), len, len};
    fwrite(rec, sizeof(rec), 1, f);
    fwrite(frame.data(), len, 1, f);
    t += 10;
  }
  fclose(f);
  return 0;
}
